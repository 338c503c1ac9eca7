// The plain-HTTP test servers: probe, download and upload sink, spoken to
// over raw sockets as the client's streams do.
#include "standin/testservers/speed_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "standin/service/service_testing.h"
#include "standin/serving/net.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the threads of the whole test process, one directory entry each. The servers run inside
// this process, so their loops are in the number too.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Reads up to the end of a response head; what came, or nullopt when the
// peer closed first.
std::optional<std::string> ReadHead(int fd) {
  std::string head;
  char buf[512];
  // The whole text is searched after each read because the blank line can be split between two
  // reads. Bytes of a body that came along with the head stay in the result.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    // An error counts like a close, and a partial head is dropped.
    if (k <= 0) return std::nullopt;
    head.append(buf, static_cast<size_t>(k));
  }
  return head;
}

TEST(ServiceTest, DownloadSendsTheConfiguredSize) {
  Standin s({"--download-size", "5000000"});
  ASSERT_EQ(s.error, "");
  std::string r =
      Exchange("127.0.0.3", s.testPort(),
               "GET /front/k?c=abc-1-1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("Content-Length: 5000000\r\n"), std::string::npos);
  // The body is measured as received, apart from the header check, so a right Content-Length over
  // a short body still fails.
  EXPECT_EQ(Body(r).size(), 5000000u);
}

TEST(ServiceTest, UploadCountsChunkedAndSizedBodies) {
  Standin s;
  ASSERT_EQ(s.error, "");
  std::string key = s.TempKey();
  std::string r = s.Upload("127.0.0.2", key, 3000000);
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(r), "ok 3000000 bytes uploaded.");

  // With Content-Length, and with the client waiting for 100 Continue.
  int fd = Connect("127.0.0.5", s.testPort());
  ASSERT_GE(fd, 0);
  SendText(fd, "POST /front/upload.cgi?key=" + key +
                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\nExpect: 100-continue\r\n"
                   "Connection: close\r\n\r\n");
  // One byte more than is ever filled. The buffer is larger than the 25 bytes expected, so
  // anything sent right behind the interim response would show up in the comparison.
  char buf[64] = {};
  ssize_t k = recv(fd, buf, sizeof buf - 1, 0);
  // recv gives -1 on error, which as a string length would become huge; taking 0 instead makes the
  // comparison fail cleanly.
  EXPECT_EQ(std::string(buf, k > 0 ? k : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  // The body goes out only now, after the interim response has been read, so the rest of the
  // stream holds the final response alone.
  SendText(fd, std::string(70000, 'B'));
  std::string rest = RecvAll(fd);
  close(fd);
  EXPECT_EQ(Body(rest), "ok 70000 bytes uploaded.");

  // This key did not come from TempKey, so the upload must be turned away.
  std::string unknown = s.Upload("127.0.0.2", "0123456789abcdef0123456789abcdef", 1000);
  EXPECT_EQ(StatusLine(unknown), "HTTP/1.1 403 Forbidden");
}

TEST(ServiceTest, TemporaryKeysExpire) {
  Standin s({"--key-ttl", "1"});
  ASSERT_EQ(s.error, "");
  std::string key = s.TempKey();
  // Shows that the key works while fresh, so the later 403 can only come from its age. This upload
  // has to fit into the shortest lifetime, 1 s.
  EXPECT_EQ(Body(s.Upload("127.0.0.2", key, 10)), "ok 10 bytes uploaded.");
  // The expiry is kept in whole seconds, rounded up: 1 to 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // A key issued at 10.3 s lives until 12 s, one issued at 10.0 s until 11 s; 2.1 s later both are
  // past.
  EXPECT_EQ(StatusLine(s.Upload("127.0.0.2", key, 10)), "HTTP/1.1 403 Forbidden");
}

TEST(ServiceTest, DownloadCanBreakOffMidBody) {
  Standin s({"--download-size", "1000000", "--fail", "download_close_mid_body=1"});
  ASSERT_EQ(s.error, "");
  std::string r =
      Exchange("127.0.0.2", s.testPort(), "GET /front/k?c=x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(r.find("Content-Length: 1000000\r\n"), std::string::npos);
  // The head promises the full million bytes and the connection ends after half of them. The
  // request does not ask for a close, so the end is the server's doing.
  EXPECT_EQ(Body(r).size(), 500000u);
}

TEST(ServiceTest, UploadStatusSwitchAnswersAtOnceWhenTheClientWaitsToSend) {
  Standin s({"--fail", "upload_status=503"});
  ASSERT_EQ(s.error, "");
  // No body is ever sent. A server that answered 100 first, or waited for the chunks, would not
  // give 503 as its first status line.
  std::string r = Exchange("127.0.0.2", s.testPort(),
                           "POST /front/upload.cgi?key=" + s.TempKey() +
                               " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                               "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 503 Service Unavailable");
}

TEST(ServiceTest, PacingHoldsTransfersBelowTheRate) {
  // Only lower bounds on the time: a busy machine can make a transfer
  // slower, never faster, so these cannot fail for want of CPU.
  Standin s(
      {"--pace-download", "8000000", "--pace-upload", "8000000", "--download-size", "1500000"});
  ASSERT_EQ(s.error, "");
  auto t0 = Clock::now();
  std::string r = Exchange("127.0.0.2", s.testPort(),
                           "GET /front/k?c=x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Body(r).size(), 1500000u);
  // 12 Mbit at 8 Mbit/s is 1.5 s; the first window may go out unpaced.
  EXPECT_GT(Clock::now() - t0, std::chrono::milliseconds(1000));

  // The key is fetched before the clock restarts, so the time it takes cannot help the upload
  // reach its lower bound.
  std::string key = s.TempKey();
  t0 = Clock::now();
  EXPECT_EQ(Body(s.Upload("127.0.0.3", key, 1500000)), "ok 1500000 bytes uploaded.");
  EXPECT_GT(Clock::now() - t0, std::chrono::milliseconds(1000));
}

TEST(ServiceTest, ProbeDelayAppliesToOneAddress) {
  Standin s({"--probe-delay", "127.0.0.4=300"});
  ASSERT_EQ(s.error, "");
  const std::string probe = "GET /front/0k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto t0 = Clock::now();
  EXPECT_EQ(StatusLine(Exchange("127.0.0.4", s.testPort(), probe)), "HTTP/1.1 200 OK");
  // The clock starts before the connection is made, so connecting only adds to the time and cannot
  // make the check fail.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
}

TEST(ServiceTest, TestServersRefuseBadRequestsAndSurviveThem) {
  Standin s;
  ASSERT_EQ(s.error, "");
  int port = s.testPort();
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"BREW /front/0k HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /front/0k\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /front/0k HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /front/0k HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /front/upload.cgi?key=x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /front/0k HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  // All cases go to the same running servers, each in its own exchange, so a request that brought
  // them down would fail the cases after it.
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLine(Exchange("127.0.0.2", port, c.request)), c.status)
        << c.request.substr(0, 60);
  }
  // A bad chunk size ends the upload with 400.
  std::string r = Exchange("127.0.0.2", port,
                           "POST /front/upload.cgi?key=" + s.TempKey() +
                               " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 400 Bad Request");

  // Clients that vanish mid-upload and mid-download.
  int up = Connect("127.0.0.2", port);
  // The chunk size is hexadecimal: 100000 announces 1048576 bytes, of which 3 follow, so the close
  // falls in the middle of a chunk.
  SendText(up, "POST /front/upload.cgi?key=" + s.TempKey() +
                   " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\nabc");
  close(up);
  int down = Connect("127.0.0.2", port);
  SendText(down, "GET /front/k?c=x HTTP/1.1\r\n\r\n");
  char buf[1000];
  // Waits for the first bytes of the response, so that the close comes after the server has begun
  // to send.
  recv(down, buf, sizeof buf, 0);
  close(down);

  // A complete upload after all of the above shows that the servers still work.
  EXPECT_EQ(Body(s.Upload("127.0.0.2", s.TempKey(), 100)), "ok 100 bytes uploaded.");
}

TEST(ServiceTest, KeepAliveCarriesSeveralRequests) {
  Standin s({"--download-size", "1000"});
  ASSERT_EQ(s.error, "");
  std::string one = "GET /front/k?c=x HTTP/1.1\r\nHost: x\r\n\r\n";
  // The three requests leave in one piece, so a later one can arrive in the same read as the first
  // and must not be lost. Only the last asks for a close, which ends the exchange.
  std::string r = Exchange("127.0.0.2", s.testPort(),
                           one + one + "GET /front/0k HTTP/1.1\r\nConnection: close\r\n\r\n");
  size_t n = 0;
  // The step past each match keeps find from returning the same position forever.
  for (size_t p = 0; (p = r.find("HTTP/1.1 200 OK", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 3u);
}

TEST(ServiceTest, TestServersHoldThousandsOfConnectionsOnAFewThreads) {
  // A fleet's streams at once, each held open while all the others are: the
  // servers must take them all, answer each, and not grow a thread per one.
  constexpr size_t kConnections = 4200;
  // Both ends live in this process.
  if (RaiseOpenFilesLimit() < 2 * kConnections + 1024) {
    // Each connection takes two descriptors here, and 1024 are left for everything else: 2 * 4200
    // + 1024 = 9424.
    GTEST_SKIP() << "the hard limit of open files is below " << 2 * kConnections + 1024;
  }
  std::vector<int> fds;
  {
    // The inner scope destroys the servers while the client sockets, kept in the outer vector, are
    // still open.
    Standin s;
    ASSERT_EQ(s.error, "");
    // Taken once the servers are up, so their fixed pool is already part of the baseline.
    const size_t threadsBefore = ThreadCount();
    for (size_t i = 0; i < kConnections; ++i) {
      int fd = Connect(i % 2 ? "127.0.0.2" : "127.0.0.3", s.testPort());
      ASSERT_GE(fd, 0) << "connection " << i << " refused";
      fds.push_back(fd);
    }
    // Every request is written before any answer is read, so all connections are in use together.
    for (int fd : fds) ASSERT_TRUE(SendText(fd, "GET /front/0k HTTP/1.1\r\nHost: x\r\n\r\n"));
    size_t answered = 0;
    for (int fd : fds) {
      std::optional<std::string> head = ReadHead(fd);
      if (head && StatusLine(*head) == "HTTP/1.1 200 OK" &&
          head->find("Connection: close") == std::string::npos) {
        ++answered;
      }
    }
    EXPECT_EQ(answered, kConnections);
    EXPECT_LT(ThreadCount(), threadsBefore + 64);
  }
  // Stopped with every connection open: each is closed, none left hanging.
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  auto until = Clock::now() + std::chrono::seconds(10);
  size_t ended = 0;
  while (ended < polls.size() && Clock::now() < until) {
    poll(polls.data(), polls.size(), 100);
    // Recounted from zero each round, since finished entries stay in the vector.
    ended = 0;
    for (auto& p : polls) {
      char c;
      // 0 is an orderly end and a negative result a reset; either marks the entry as ended by
      // clearing its events. Leftover data is eaten one byte per round until the end shows.
      if (p.revents && recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) p.events = 0;
      if (p.events == 0) ++ended;
    }
  }
  EXPECT_EQ(ended, kConnections);
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace standin
