#include "api/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace ploz {
namespace {

// Accepts one connection on loopback, keeps the request head, answers 200.
class OneShotServer {
 public:
  OneShotServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, n);
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x?a=1"; }
  std::string Head() {
    thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// The service's API reads bodies without a Content-Type; curl would label
// every POST as a form, an empty one included.
TEST(HttpClientTest, PostsCarryNoContentTypeWithOrWithoutBody) {
  for (bool withBody : {false, true}) {
    OneShotServer server;
    HttpRequest req;
    req.method = "POST";
    req.url = server.url();
    req.headers = {"User-Agent: UA"};
    if (withBody) req.body = "apikey=1";
    HttpResponse resp;
    auto failure = HttpDo(req, &resp);
    ASSERT_FALSE(failure) << failure->message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "ok");
    std::string head = server.Head();
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: UA\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find(withBody ? "\r\nContent-Length: 8\r\n" : "\r\nContent-Length: 0\r\n"),
              std::string::npos)
        << head;
  }
}

TEST(HttpClientTest, StatusLineGivesCodeAndText) {
  struct Case {
    const char* line;
    bool isStatus;
    long status;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true, 200, "200 OK"},
      {"HTTP/2 503 Service Unavailable\n", true, 503, "503 Service Unavailable"},
      {"HTTP/1.0 404\r\n", true, 404, "404"},
      {"HTTP/1.1 2x0 Odd\r\n", true, 0, "2x0 Odd"},  // not digits: no code
      {"HTTP/1.1\r\n", true, 0, ""},
      {"Content-Type: text/plain\r\n", false, 0, ""},
      {"\r\n", false, 0, ""},
      {"http/1.1 200 OK\r\n", false, 0, ""},
  };
  for (const Case& c : cases) {
    std::optional<StatusLine> got = ParseStatusLine(c.line);
    ASSERT_EQ(got.has_value(), c.isStatus) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->status, c.status) << c.line;
    EXPECT_EQ(got->text, c.text) << c.line;
  }
}

// Accepts one connection on loopback, reads the request head and sends
// the given bytes as they are, then closes.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, n);
      }
      (void)!write(c, reply_.data(), reply_.size());
      close(c);
    });
  }
  ~RawReplyServer() {
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r"; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A reply whose body breaks off after a whole head is still the server's
// answer: the caller goes by its status, with what came of the body. An
// interim head alone, or nothing at all, is no answer: the transfer error.
TEST(HttpClientTest, BodyCutShortAfterAWholeHeadIsStillTheAnswer) {
  struct Case {
    const char* reply;
    bool answer;
    long status;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"errormsg\"", true, 401,
       "{\"errormsg\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"key\":\"abc\"}", true, 200,
       "{\"key\":\"abc\"}"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, 200,
       "hello"},
      {"HTTP/1.1 100 Continue\r\n\r\n", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    RawReplyServer server(c.reply);
    HttpRequest req;
    req.method = "POST";
    req.url = server.url();
    req.body = "apikey=1";
    HttpResponse resp;
    std::optional<Error> failure = HttpDo(req, &resp);
    EXPECT_EQ(!failure, c.answer) << c.reply << (failure ? failure->message() : "");
    if (!c.answer) continue;
    EXPECT_EQ(resp.status, c.status) << c.reply;
    EXPECT_EQ(resp.body, c.body) << c.reply;
  }
}

}  // namespace
}  // namespace ploz
