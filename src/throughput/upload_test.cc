#include "throughput/upload.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include <future>
#include <thread>
#include <utility>

#include "api/loopback_server_testing.h"
#include "base/mutex.h"
#include "core/runtime.h"

namespace ploz {
namespace {

using fixture::LoopbackServer;
using fixture::Reply;
using fixture::SeenRequest;
using namespace std::chrono_literals;

TEST(TransferUploadBlockTest, RequestSizesGrowAndSaturate) {
  struct Case {
    int64_t n;
    int64_t size;
  } cases[] = {{1, 209715200},    {2, 419430400},         {3, 1677721600}, {4, 13421772800},
               {5, 214748364800}, {8, 56294995342131200}, {9, INT64_MAX},  {100, INT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(UploadRequestSize(c.n), c.size) << c.n;
}

class TransferUploadTest : public ::testing::Test {
 protected:
  TransferUploadTest() : R(NewRuntime()) {
    R.Tempkey = "t/k y";
    R.Flags().UploadStreams = "4";
  }

  std::future<void> Start(const std::string& url, std::shared_ptr<UploadRun> run) {
    std::string key = R.Tempkey;
    return std::async(std::launch::async,
                      [url, key, run] { NewUploadThreadProgressiveHTTP(url, key, 1, run); });
  }

  std::string Log() {
    MutexLock lock(R.MemLog.mu);
    std::string all;
    for (const std::string& e : R.MemLog.entries) all += e + "\n";
    std::replace(all.begin(), all.end(), '^', ' ');
    return all;
  }

  static bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  }

  PlozAppRuntime& R;
};

// A confirmed request is followed by one twice its size on a new
// connection; the stop flag ends the stream in the middle of that one.
// The direct socket path and the kernel's acknowledged count work alike
// over both families.
TEST_F(TransferUploadTest, ConfirmedRequestIsFollowedByALargerOne) {
  for (fixture::LoopbackFamily family :
       {fixture::LoopbackFamily::kIPv4, fixture::LoopbackFamily::kIPv6}) {
    SCOPED_TRACE(family == fixture::LoopbackFamily::kIPv6 ? "IPv6" : "IPv4");
    LoopbackServer server(
        [](const SeenRequest&) {
          return Reply{
              "HTTP/1.1 200 OK\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
              "ok 209715200 bytes uploaded."};
        },
        family);
    auto run = std::make_shared<UploadRun>(R, 1);
    auto done = Start(server.Address(), run);
    ASSERT_TRUE(WaitFor([&] { return run->threadBytesTotal.Load(1) > 209715200 + 1000000; }));
    run->monitorExited.store(true, std::memory_order_release);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);

    std::vector<SeenRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(server.Connections(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/front/upload.cgi?key=t%2Fk%20y");
    EXPECT_TRUE(seen[0].complete);
    EXPECT_EQ(seen[0].bodyBytes, 209715200u);
    EXPECT_TRUE(seen[0].bodyLetters);
    EXPECT_FALSE(seen[1].complete);
    EXPECT_LT(seen[1].bodyBytes, 419430400u);
    // The monitor's count is what the server acknowledged of both bodies,
    // without heads or chunk framing: at least the whole first body, and no
    // more than the server took in once the second stopped coming (bytes
    // still in flight at the stop reach the server after the count).
    const uint64_t counted = GetBytesSent(*run).bytes;
    uint64_t took = 0;
    ASSERT_TRUE(WaitFor([&] {
      std::this_thread::sleep_for(100ms);
      const uint64_t now = server.Requests()[1].bodyBytes;
      return std::exchange(took, now) == now;
    }));
    EXPECT_GT(counted, seen[0].bodyBytes);
    EXPECT_LE(counted, seen[0].bodyBytes + took);
    const std::string& head = seen[0].head;
    for (const char* h :
         {"Transfer-Encoding: chunked\r\n", "Content-Type: application/octet-stream\r\n",
          "Accept-Encoding: gzip\r\n"}) {
      EXPECT_NE(head.find(h), std::string::npos) << h << head;
    }
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length:"), std::string::npos) << head;
    EXPECT_FALSE(R.FatalError.load());
  }
}

TEST_F(TransferUploadTest, ErrorStatusLowersTheStreamCount) {
  LoopbackServer server([](const SeenRequest&) {
    return Reply{
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        false};
  });
  auto run = std::make_shared<UploadRun>(R, 1);
  auto done = Start(server.Address(), run);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(server.Requests().size(), 1u) << "no further request after an error status";
  EXPECT_NE(Log().find("Bad status returned by upload. Status returned: 503 Service Unavailable\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(R.Flags().UploadStreams, "3");
  EXPECT_FALSE(R.FatalError.load());
}

// The stop flag ends a request whose server has stopped reading: the body
// is waiting for room in the socket, not for libcurl.
TEST_F(TransferUploadTest, StopFlagEndsRequestToAServerThatStoppedReading) {
  LoopbackServer server(
      [](const SeenRequest&) { return Reply{.bytes = "", .afterBody = false, .stall = true}; });
  auto run = std::make_shared<UploadRun>(R, 1);
  auto done = Start(server.Address(), run);
  uint64_t sent = 0;
  ASSERT_TRUE(WaitFor([&] {
    uint64_t now = run->threadBytesTotal.Load(1);
    bool still = now > 0 && now == sent;
    sent = now;
    return still;
  }));
  run->monitorExited.store(true, std::memory_order_release);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(R.FatalError.load());
}

// A server that answers in the middle of the body gets heard: its status
// lowers the stream count as a status after the body does.
TEST_F(TransferUploadTest, AnswerBeforeTheBodysEndIsHeard) {
  LoopbackServer server([](const SeenRequest&) {
    return Reply{.bytes = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                 .afterBody = false,
                 .quietMs = 300};
  });
  auto run = std::make_shared<UploadRun>(R, 1);
  auto done = Start(server.Address(), run);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_LT(run->threadBytesTotal.Load(1), 209715200u);
  EXPECT_NE(Log().find("Bad status returned by upload. Status returned: 503 Service Unavailable\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(R.Flags().UploadStreams, "3");
  EXPECT_FALSE(R.FatalError.load());
}

// A reply that arrives before the transfer breaks is a reply: a server that
// answers with an error status and closes at once (so the client's next
// send fails), or whose reply stops after its status line, is heard.
TEST_F(TransferUploadTest, ErrorStatusBeforeABrokenTransferIsHeard) {
  struct Case {
    const char* name;
    Reply reply;
    const char* status;
  };
  const Case cases[] = {
      {"answer and close mid-body",
       Reply{.bytes = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
             .afterBody = false,
             .quietMs = 200,
             .closeAtOnce = true},
       "500 Internal Server Error"},
      {"status line only, mid-body",
       Reply{.bytes = "HTTP/1.1 500 Internal Server Error\r\n",
             .afterBody = false,
             .quietMs = 200,
             .closeAtOnce = true},
       "500 Internal Server Error"},
      {"status line only, after the body",
       Reply{.bytes = "HTTP/1.1 502 Bad Gateway\r\nContent-Le", .closeAtOnce = true},
       "502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    R.Flags().UploadStreams = "4";
    {
      MutexLock lock(R.MemLog.mu);
      R.MemLog.entries.clear();
    }
    std::future<void> done;  // destroyed after the server: see below
    LoopbackServer server([&c](const SeenRequest&) { return c.reply; });
    auto run = std::make_shared<UploadRun>(R, 1);
    done = Start(server.Address(), run);
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready) << c.name;
    EXPECT_NE(Log().find(std::string("Bad status returned by upload. Status returned: ") +
                         c.status + "\n"),
              std::string::npos)
        << c.name << "\n"
        << Log();
    EXPECT_EQ(R.Flags().UploadStreams, "3") << c.name;
    EXPECT_FALSE(R.FatalError.load()) << c.name;
  }
}

// An interim answer the client never asked for, in the middle of a chunk of
// the body, is not an answer to the request: the body goes on, well-formed,
// to its end, and the confirmation that follows is heard.
TEST_F(TransferUploadTest, UnsolicitedContinueLeavesTheBodyWhole) {
  std::future<void> done;  // destroyed after the server, which then releases a hung stream
  LoopbackServer server([](const SeenRequest&) {
    return Reply{.bytes =
                     "HTTP/1.1 200 OK\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
                     "ok 209715200 bytes uploaded.",
                 .quietMs = 300,
                 .interim = "HTTP/1.1 100 Continue\r\n\r\n"};
  });
  auto run = std::make_shared<UploadRun>(R, 1);
  done = Start(server.Address(), run);
  EXPECT_TRUE(WaitFor([&] { return server.Requests().size() >= 2; }));
  run->monitorExited.store(true, std::memory_order_release);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_TRUE(seen[0].complete);
  EXPECT_EQ(seen[0].bodyBytes, 209715200u);
  EXPECT_TRUE(seen[0].bodyLetters);
  EXPECT_FALSE(R.FatalError.load());
}

// The stop flag ends a stream that sent its whole body and waits for a
// reply that does not come.
TEST_F(TransferUploadTest, StopFlagEndsTheWaitForAReply) {
  std::future<void> done;  // destroyed after the server, which then releases a hung stream
  LoopbackServer server([](const SeenRequest&) { return Reply{.bytes = "", .stall = true}; });
  auto run = std::make_shared<UploadRun>(R, 1);
  done = Start(server.Address(), run);
  ASSERT_TRUE(WaitFor([&] {
    std::vector<SeenRequest> seen = server.Requests();
    return !seen.empty() && seen[0].complete;
  }));
  std::this_thread::sleep_for(200ms);  // the stream is now waiting for the reply
  run->monitorExited.store(true, std::memory_order_release);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(R.FatalError.load());
}

TEST_F(TransferUploadTest, WrongConfirmationIsFatal) {
  for (const char* body : {"OK 209715200 bytes uploaded.", "ok 209715201 bytes uploaded."}) {
    std::string text = body;
    LoopbackServer server([text](const SeenRequest&) {
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                   "\r\nConnection: close\r\n\r\n" + text};
    });
    auto run = std::make_shared<UploadRun>(R, 1);
    testing::internal::CaptureStdout();
    NewUploadThreadProgressiveHTTP(server.Address(), R.Tempkey, 1, run);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << body;
    std::optional<Error> err = run->failure.Get();
    ASSERT_TRUE(err) << body << ": a stream that ended without the error";
    EXPECT_EQ(err->message(), "Upload failed. Server did not reply with the expected response.")
        << body;
  }
}

TEST_F(TransferUploadTest, DecrementStopsShortOfZero) {
  UploadRun run(R, 4);
  std::vector<std::thread> failing;
  for (int i = 0; i < 3; ++i) failing.emplace_back([&run] { DecrementUploadStreams(run); });
  for (auto& t : failing) t.join();
  EXPECT_EQ(R.Flags().UploadStreams, "1");
  EXPECT_EQ(run.failure.Get(), std::nullopt);

  DecrementUploadStreams(run);
  std::optional<Error> err = run.failure.Get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "All Upload streams are bad. Unable to continue.");
  EXPECT_EQ(R.Flags().UploadStreams, "1");
  EXPECT_FALSE(R.FatalError.load());
}

TEST_F(TransferUploadTest, GetBytesSentAddsToUpBytes) {
  R.Flags().TotalStreams = "X";
  R.Flags().DownloadStreamsPerServer = "3";
  R.Flags().UploadStreams = "0";
  auto run = runUploaders(R);  // no plan, no streams: only fresh counters
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->TotalThreads, 0);
  EXPECT_EQ(GetBytesSent(*run).bytes, 0u);
  EXPECT_NE(Log().find("Upload streams limit set to 0\n"), std::string::npos) << Log();
}

}  // namespace
}  // namespace ploz
