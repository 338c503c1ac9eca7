// The watch over test servers of other hosts, against real listeners on
// loopback: what counts as an answer, and an address that leaves the list
// when its server dies and rejoins when it is back.
#include "standin/testservers/server_watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "standin/access/credentials.h"
#include "standin/serving/net.h"
#include "standin/serving/request_log.h"
#include "standin/testservers/speed_server.h"

namespace standin {
namespace {

using std::chrono::milliseconds;

// The lines the watch noted, in order.
class Notes {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      ploz::MutexLock lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    ploz::MutexLock lock(mu_);
    return lines_;
  }

 private:
  ploz::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Waits until pred holds, at most 5 s.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return pred();
}

WatchConfig Fast(const std::string& address, int port) {
  WatchConfig c;
  c.addresses = {address};
  c.port = port;
  c.period = milliseconds(100);
  c.timeout = milliseconds(400);
  return c;
}

// One listener on 127.0.0.1 that answers a probe as the row says.
enum class Peer { kTestServer, kNotFound, kSilent, kNotHttp, kRefused };

TEST(ServerWatchTest, OnlyAResponseHeadCountsAsAnAnswer) {
  struct Case {
    const char* name;
    Peer peer;
    bool live;
  } cases[] = {
      {"test server", Peer::kTestServer, true},
      {"404 is still an answer", Peer::kNotFound, true},
      {"accepts, says nothing", Peer::kSilent, false},
      {"not HTTP", Peer::kNotHttp, false},
      {"refused", Peer::kRefused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    ASSERT_EQ(ListenTcp("127.0.0.1", 0, 0, &fd), std::nullopt);
    const int port = BoundPort(fd);
    std::thread peer;
    if (c.peer == Peer::kRefused) {
      close(fd);
      fd = -1;
    } else if (c.peer != Peer::kSilent) {
      peer = std::thread([fd, &c] {
        int conn = accept(fd, nullptr, nullptr);
        if (conn < 0) return;
        char buf[1024];
        (void)recv(conn, buf, sizeof buf, 0);
        const std::string reply =
            c.peer == Peer::kTestServer ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
            : c.peer == Peer::kNotFound ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                        : "SSH-2.0-OpenSSH\r\n";
        (void)send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(conn);
      });
    }
    Notes notes;
    WatchConfig config = Fast("127.0.0.1", port);
    config.period = milliseconds(300);  // the first probe waits this long at most
    ServerWatch watch(config, notes.Sink());
    watch.Start();
    EXPECT_EQ(watch.Live("127.0.0.1"), c.live);
    EXPECT_FALSE(watch.Live("127.0.0.2")) << "an address it does not watch";
    watch.Stop();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (peer.joinable()) peer.join();
    if (fd >= 0) close(fd);
    const std::vector<std::string> want =
        c.live ? std::vector<std::string>{}
               : std::vector<std::string>{
                     "test server 127.0.0.1 does not answer: left out of the server list"};
    EXPECT_EQ(notes.lines(), want);
  }
}

// A test server that dies leaves once it has been silent for the timeout,
// with one line, and comes back at its first answer, with another.
TEST(ServerWatchTest, ADeadServerLeavesAndComesBack) {
  Credentials credentials({}, std::chrono::seconds(60));
  RequestLog log;
  TestServerConfig tc;
  tc.addresses = {"127.0.0.1"};
  tc.downloadSize = 1000;
  auto server = std::make_unique<TestServers>(tc, &credentials, &log);
  ASSERT_EQ(server->Start(0), std::nullopt);
  const int port = server->port();

  Notes notes;
  ServerWatch watch(Fast("127.0.0.1", port), notes.Sink());
  watch.Start();
  EXPECT_TRUE(watch.Live("127.0.0.1"));

  const auto died = std::chrono::steady_clock::now();
  server->Stop();
  server.reset();
  ASSERT_TRUE(Eventually([&] { return !watch.Live("127.0.0.1"); }));
  // Not before the timeout: a probe or two may be lost without a cut.
  EXPECT_GE(std::chrono::steady_clock::now() - died, milliseconds(300));
  ASSERT_TRUE(Eventually([&] { return notes.lines().size() == 1; }));
  EXPECT_EQ(notes.lines()[0],
            "test server 127.0.0.1 has not answered for 400 ms: left out of the server list");

  server = std::make_unique<TestServers>(tc, &credentials, &log);
  ASSERT_EQ(server->Start(port), std::nullopt);
  ASSERT_TRUE(Eventually([&] { return watch.Live("127.0.0.1"); }));
  ASSERT_TRUE(Eventually([&] { return notes.lines().size() == 2; }));
  EXPECT_EQ(notes.lines()[1], "test server 127.0.0.1 answers again: back in the server list");
  watch.Stop();
}

}  // namespace
}  // namespace standin
