#include "api/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/loopback_server_testing.h"

namespace ploz {
namespace {

// Short connect and stall limits for every test of this program, set before
// the settings are first read.
const bool kShortLimits = [] {
  setenv("PLOZ_CONNECT_TIMEOUT", "2", 1);
  setenv("PLOZ_STALL_TIMEOUT", "1", 1);
  return true;
}();

using fixture::LoopbackServer;
using fixture::Reply;
using fixture::SeenRequest;

// Accepts one connection on loopback, keeps the request head, sends the
// reply bytes as they are (a plain 200 unless told), then closes.
class OneShotServer {
 public:
  explicit OneShotServer(
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
      : reply_(std::move(reply)) {
    fixture::LoopbackListener l = fixture::ListenOnLoopback(1);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, n);
      }
      (void)!write(c, reply_.data(), reply_.size());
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
  std::string reply_;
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

std::string Url(const LoopbackServer& s, const std::string& path) {
  return "http://" + s.Address() + path;
}

Reply Answer(const std::string& head, const std::string& body = "") {
  return Reply{head + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body};
}

// Credentials travel in the body and keys in the query: a redirect must not
// carry either to a host the user did not configure, nor into clear text.
// The same over IPv6, where the host is a bracketed literal.
TEST(HttpClientTest, RedirectsAreFollowedWithinTheOriginOnly) {
  for (fixture::LoopbackFamily family :
       {fixture::LoopbackFamily::kIPv4, fixture::LoopbackFamily::kIPv6}) {
    SCOPED_TRACE(family == fixture::LoopbackFamily::kIPv6 ? "IPv6" : "IPv4");
    LoopbackServer other(
        [](const SeenRequest&) { return Answer("HTTP/1.1 200 OK\r\n", "{\"key\":\"x\"}"); },
        family);
    // The same port on the other family's loopback: another host.
    const std::string otherHost = family == fixture::LoopbackFamily::kIPv6 ? "127.0.0.1" : "[::1]";
    struct Case {
      const char* name;
      std::string location;  // "" for a same-origin path
      long code;
      long wantStatus;
      size_t wantOtherRequests;
    } cases[] = {
        {"307 to another port", Url(other, "/auth"), 307, 307, 0},
        {"301 to another port", Url(other, "/auth"), 301, 301, 0},
        {"308 to ftp", "ftp://" + other.Address() + "/", 308, 308, 0},
        {"302 to https on another port", "https://" + other.Address() + "/", 302, 302, 0},
        {"307 within the origin", "", 307, 200, 0},
        {"307 to the other family", "SAMEPORT", 307, 307, 0},
    };
    for (const Case& c : cases) {
      std::string location = c.location;
      LoopbackServer server(
          [&](const SeenRequest& r) {
            if (r.target == "/next") return Answer("HTTP/1.1 200 OK\r\n", "done");
            return Answer("HTTP/1.1 " + std::to_string(c.code) + " Moved\r\nLocation: " +
                          (location.empty() ? "/next" : location) + "\r\n");
          },
          family);
      if (location == "SAMEPORT") {
        const std::string self = server.Address();
        location = "http://" + otherHost + self.substr(self.rfind(':')) + "/auth";
      }
      HttpRequest req;
      req.method = "POST";
      req.url = Url(server, "/auth");
      req.body = "uname=u&upassword=hunter2";
      HttpResponse resp;
      auto failure = HttpDo(req, &resp);
      ASSERT_FALSE(failure) << c.name << ": " << failure->message();
      EXPECT_EQ(resp.status, c.wantStatus) << c.name;
      EXPECT_EQ(other.Requests().size(), c.wantOtherRequests) << c.name;
      if (c.location.empty()) {
        std::vector<SeenRequest> seen = server.Requests();
        ASSERT_EQ(seen.size(), 2u) << c.name;
        EXPECT_EQ(seen[1].method, "POST") << c.name;  // 307 repeats the request
        EXPECT_EQ(resp.body, "done");
        EXPECT_EQ(resp.refusedRedirect, "");
      } else {
        EXPECT_FALSE(resp.refusedRedirect.empty()) << c.name;
      }
    }
  }
}

// A request held to one family neither resolves nor connects in the other.
TEST(HttpClientTest, RequestsKeepToTheirFamily) {
  LoopbackServer v4([](const SeenRequest&) { return Answer("HTTP/1.1 200 OK\r\n", "4"); },
                    fixture::LoopbackFamily::kIPv4);
  LoopbackServer v6([](const SeenRequest&) { return Answer("HTTP/1.1 200 OK\r\n", "6"); },
                    fixture::LoopbackFamily::kIPv6);
  const std::string named = "localhost" + v4.Address().substr(v4.Address().rfind(':'));
  struct Case {
    std::string authority;
    AddressFamily family;
    const char* body;  // nullptr: the request fails
  } cases[] = {
      {v4.Address(), AddressFamily::kAny, "4"},
      {v4.Address(), AddressFamily::kIPv4, "4"},
      {v4.Address(), AddressFamily::kIPv6, nullptr},
      {v6.Address(), AddressFamily::kAny, "6"},
      {v6.Address(), AddressFamily::kIPv6, "6"},
      {v6.Address(), AddressFamily::kIPv4, nullptr},
      {named, AddressFamily::kIPv4, "4"},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.url = "http://" + c.authority + "/front/0k";
    req.family = c.family;
    HttpResponse resp;
    auto failure = HttpDo(req, &resp);
    if (c.body == nullptr) {
      EXPECT_TRUE(failure) << c.authority << " answered " << resp.body;
    } else {
      ASSERT_FALSE(failure) << c.authority << ": " << failure->message();
      EXPECT_EQ(resp.body, c.body) << c.authority;
    }
  }
}

TEST(HttpClientTest, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://api.example/x", "https://API.example:443/y?z", true},
      {"https://api.example/x", "http://api.example/x", false},
      {"https://api.example/x", "https://api.example:8443/x", false},
      {"https://api.example/x", "https://evil.example/x", false},
      {"https://api.example/x", "ftp://api.example/x", false},
      {"https://api.example/x", "not a url", false},
      {"https://[2001:db8::1]:8443/speedtest/1.0/auth", "https://[2001:db8::1]:8443/y?z", true},
      {"https://[2001:db8::1]:8443/x", "https://[2001:DB8::1]:8443/x", true},
      {"https://[2001:db8::1]/x", "https://[2001:db8::1]:443/x", true},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::2]:8443/x", false},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]/x", false},
      {"https://[2001:db8::1]:8443/x", "http://[2001:db8::1]:8443/x", false},
      {"https://[::1]:8443/x", "https://127.0.0.1:8443/x", false},
      // Unbracketed, the literal is no host at all.
      {"https://[2001:db8::1]:8443/x", "https://2001:db8::1:8443/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An endless body, or a small gzip body that inflates to a huge one, is cut
// at the cap and read as an unusable reply; a body just under it is kept.
TEST(HttpClientTest, ReplyBodiesAreCappedAfterDecoding) {
  const std::string bomb = Gzip(std::string(kMaxReplyBytes * 4, ' '));
  ASSERT_LT(bomb.size(), 100000u);
  struct Case {
    const char* name;
    Reply reply;
    bool tooLarge;
    size_t bodySize;
  } cases[] = {
      {"endless", Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true, true}, true, 0},
      {"gzip bomb", Answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", bomb), true, 0},
      {"just under", Answer("HTTP/1.1 200 OK\r\n", std::string(kMaxReplyBytes, 'a')), false,
       kMaxReplyBytes},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const SeenRequest&) { return c.reply; });
    HttpRequest req;
    req.url = Url(server, "/");
    HttpResponse resp;
    auto failure = HttpDo(req, &resp);
    ASSERT_FALSE(failure) << c.name << ": " << failure->message();
    EXPECT_EQ(resp.status, 200) << c.name;
    EXPECT_EQ(resp.bodyTooLarge, c.tooLarge) << c.name;
    EXPECT_EQ(resp.body.size(), c.bodySize) << c.name;
  }
}

// No overall limit, but a server that goes quiet (before its head, or in
// the middle of its body) is given up after the stall limit, here 1 s.
TEST(HttpClientTest, StalledRepliesEndWithATimeout) {
  struct Case {
    const char* name;
    Reply reply;
    const char* scheme = "http";
  } cases[] = {
      // The server takes the connection but never answers the TLS hello.
      {"TLS handshake never answered", Reply{"", true, false, 0, false, 0, true}, "https"},
      {"head never sent", Reply{"", true, false, 0, false, 0, true}},
      {"body stalls", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"key\"", true, false,
                            0, false, 0, true}},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const SeenRequest&) { return c.reply; });
    HttpRequest req;
    req.method = "POST";
    req.url = std::string(c.scheme) + "://" + server.Address() + "/auth";
    HttpResponse resp;
    auto start = std::chrono::steady_clock::now();
    auto failure = HttpDo(req, &resp);
    ASSERT_TRUE(failure) << c.name;
    EXPECT_TRUE(failure->Is(ErrorCode::kTimedOut)) << c.name << ": " << failure->message();
    // Far below "for ever"; the exact time is not this test's business.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
  }
}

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
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, 200, "hello"},
      {"HTTP/1.1 100 Continue\r\n\r\n", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    OneShotServer server(c.reply);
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
