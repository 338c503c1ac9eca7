#include "throughput/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "api/loopback_server_testing.h"
#include "core/runtime.h"

namespace ploz {
namespace {

using fixture::LoopbackFamily;
using fixture::LoopbackServer;
using fixture::Reply;
using fixture::SeenRequest;
using namespace std::chrono_literals;

class TransferDownloadTest : public ::testing::Test {
 protected:
  TransferDownloadTest() : R(NewRuntime()) { R.Postkey = "pk5ecret"; }

  // Runs one stream on its own thread; the future is ready when it ended.
  std::future<void> Start(const std::string& url, int64_t id, std::shared_ptr<DownloadRun> run) {
    return std::async(std::launch::async, [url, id, run] { DownloadThreadV2(url, id, run); });
  }

  static bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  }

  PlozAppRuntime& R;
};

// An error status is test data like any other: its short body counts and
// the next request, with a new tag on a new connection, follows at once.
TEST_F(TransferDownloadTest, ErrorStatusBodiesCountAndRepeat) {
  LoopbackServer server([](const SeenRequest&) {
    return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope"};
  });
  auto run = std::make_shared<DownloadRun>(R, 1);
  auto done = Start(server.Address(), 1, run);
  ASSERT_TRUE(WaitFor([&] { return server.Requests().size() >= 20; }));
  run->monitorExited.store(true);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);

  std::vector<SeenRequest> seen = server.Requests();
  // One connection per request, never one shared; the flag may end the last
  // connection after it was accepted and before its request went out.
  EXPECT_GE(server.Connections(), seen.size());
  EXPECT_LE(server.Connections(), seen.size() + 1);
  // Only bodies read before the flag went up, plus the one that saw it.
  uint64_t counted = run->threadBytesTotal.Load(1);
  EXPECT_EQ(counted % 4, 0u);
  EXPECT_GE(counted, 4u * 19);
  EXPECT_LE(counted, 4u * seen.size());
  std::set<std::string> targets;
  const std::regex target(R"(/front/k\?c=pk5ecret-\d+-\d+)");
  for (const SeenRequest& req : seen) {
    EXPECT_TRUE(std::regex_match(req.target, target)) << req.target;
    targets.insert(req.target);
  }
  EXPECT_EQ(targets.size(), seen.size()) << "every request carries a new tag";
  const std::string& head = seen.front().head;
  EXPECT_NE(head.find("User-Agent: " + R.UserAgent + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Encoding: gzip\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept:"), std::string::npos) << head;
  EXPECT_FALSE(R.FatalError.load());
}

// The stop flag cancels a body that would never end, and a stream of an
// earlier run never writes into the counters of a later one.
TEST_F(TransferDownloadTest, StopFlagCancelsEndlessBodyAndRunsStayApart) {
  LoopbackServer server([](const SeenRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true, true};
  });
  auto first = std::make_shared<DownloadRun>(R, 2);
  auto done = Start(server.Address(), 2, first);
  ASSERT_TRUE(WaitFor([&] { return first->threadBytesTotal.Load(2) > 1000000; }));

  auto second = std::make_shared<DownloadRun>(R, 2);
  EXPECT_EQ(GetBytesRecvd(*second).bytes, 0u) << "the new run starts from zero";
  first->monitorExited.store(true, std::memory_order_release);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second->threadBytesTotal.Load(2), 0u);
  EXPECT_EQ(first->threadBytesTotal.Load(1), 0u);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Every body byte counts exactly once, whether libcurl reads it or the
// stream drops it in the kernel, and a body ends at its length even on a
// connection the server keeps open. The first three requests get the case's
// reply; the fourth gets a head and nothing more, so once it has been asked
// for, the count must stand at exactly three bodies.
TEST_F(TransferDownloadTest, CountsEveryBodyByteOnce) {
  const std::string bigHead = [] {
    std::string h;
    for (int i = 0; i < 400; ++i)
      h += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
    return h;
  }();
  const std::string chunk(300000, 'c');
  // 5000 times "A", gzip-coded.
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x31\x01\x00\x00\x00\xc2\xa0\x6c\xeb"
      "\x5f\xca\x14\x7e\x40\x01\x00\x00\x00\x00\x6f\x03\xbe\x7b\x1a\x13\x88\x13\x00\x00";
  const std::string gzipped(kGzip, sizeof kGzip - 1);
  struct Case {
    const char* name;
    Reply reply;
    uint64_t body;
  } cases[] = {
      {"length, 3 MiB",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n",
        .fill = 3145728,
        .holdOpen = true},
       3145728},
      {"length, tiny",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", .holdOpen = true},
       4},
      {"interim head first",
       {.bytes = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n",
        .fill = 1048576,
        .holdOpen = true},
       1048576},
      {"head of 40 KB",
       {.bytes = "HTTP/1.1 200 OK\r\n" + bigHead + "Content-Length: 1048576\r\n\r\n",
        .fill = 1048576,
        .holdOpen = true},
       1048576},
      {"HTTP/1.0",
       {.bytes = "HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n",
        .fill = 2000000,
        .holdOpen = true},
       2000000},
      {"error status",
       {.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 1500000\r\n\r\n",
        .fill = 1500000,
        .holdOpen = true},
       1500000},
      // Decoded by libcurl: the chunk framing is not test data.
      {"chunked",
       {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n493e0\r\n" + chunk +
                 "\r\n493e0\r\n" + chunk + "\r\n0\r\n\r\n",
        .holdOpen = true},
       600000},
      // Decoded too: the decoded bytes count.
      {"gzip-coded",
       {.bytes =
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 41\r\n\r\n" + gzipped,
        .holdOpen = true},
       5000},
      // Cut off by the server: what arrived counts, the stream goes on.
      {"broken off",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n", .fill = 1000000},
       1000000},
  };
  // The kernel keeps the same counts for a connection of either family.
  for (LoopbackFamily family : {LoopbackFamily::kIPv4, LoopbackFamily::kIPv6})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (family == LoopbackFamily::kIPv6 ? ", IPv6" : ", IPv4"));
      auto asked = std::make_shared<std::atomic<int>>(0);
      auto server = std::make_unique<LoopbackServer>(
          [&c, asked](const SeenRequest&) {
            if (asked->fetch_add(1) < 3) return c.reply;
            return Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
                         .holdOpen = true};
          },
          family);
      auto run = std::make_shared<DownloadRun>(R, 1);
      auto done = Start(server->Address(), 1, run);
      ASSERT_TRUE(WaitFor([&] { return server->Requests().size() >= 4; }));
      EXPECT_EQ(run->threadBytesTotal.Load(1), 3 * c.body);
      // The monitor's count, from the kernel where it can tell: the same
      // bytes, no head, no framing, no end-of-stream mark among them.
      EXPECT_EQ(GetBytesRecvd(*run).bytes, 3 * c.body);
      run->monitorExited.store(true, std::memory_order_release);
      server.reset();  // ends the fourth request, which waits for a body
      ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(run->threadBytesTotal.Load(1), 3 * c.body);
      EXPECT_EQ(GetBytesRecvd(*run).bytes, 0u);
      EXPECT_FALSE(R.FatalError.load());
    }
}

// The stop flag ends a body that is being dropped in the kernel even while
// no data arrive.
TEST_F(TransferDownloadTest, StopFlagEndsStalledBody) {
  LoopbackServer server([](const SeenRequest&) {
    return Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n",
                 .fill = 2000000,
                 .holdOpen = true};
  });
  auto run = std::make_shared<DownloadRun>(R, 1);
  auto done = Start(server.Address(), 1, run);
  ASSERT_TRUE(WaitFor([&] { return run->threadBytesTotal.Load(1) == 2000000; }));
  run->monitorExited.store(true, std::memory_order_release);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(run->threadBytesTotal.Load(1), 2000000u);
}

// Whatever the stream waits for when the stop flag goes up, it ends soon
// after: a body libcurl decodes itself (chunked) that stalls, a server that
// never sends a head.
TEST_F(TransferDownloadTest, StopFlagEndsEveryKindOfWait) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"stalled chunked body",
       Reply{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
             .stall = true}},
      {"no head", Reply{.bytes = "", .stall = true}},
  };
  for (const Case& c : cases) {
    // Declared first, so it is destroyed last: a stream that missed the
    // flag is released when the server goes, instead of hanging the test.
    std::future<void> done;
    LoopbackServer server([&c](const SeenRequest&) { return c.reply; });
    auto run = std::make_shared<DownloadRun>(R, 1);
    done = Start(server.Address(), 1, run);
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; })) << c.name;
    std::this_thread::sleep_for(200ms);  // the stream is now waiting
    run->monitorExited.store(true, std::memory_order_release);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(server.Requests().size(), 1u) << c.name;
    EXPECT_FALSE(R.FatalError.load()) << c.name;
  }
}

TEST_F(TransferDownloadTest, GetBytesRecvdAddsToDownBytes) {
  auto run = std::make_shared<DownloadRun>(R, 2);
  run->threadBytesTotal.Add(1, 1000);
  run->threadBytesTotal.Add(2, 3000);
  R.Results.down_bytes = 10;
  EXPECT_EQ(GetBytesRecvd(*run).bytes, 4000u);
  EXPECT_EQ(GetBytesRecvd(*run).bytes, 0u);
  EXPECT_EQ(R.Results.down_bytes.load(), 4010u);
}

// A refused connection is fatal: the stream ends and leaves its error on the
// run, the address shown with the results key masked, and prints nothing.
TEST_F(TransferDownloadTest, RefusedConnectionIsFatal) {
  std::string address;
  {
    LoopbackServer gone([](const SeenRequest&) { return Reply{}; });
    address = gone.Address();
  }
  auto run = std::make_shared<DownloadRun>(R, 1);
  testing::internal::CaptureStdout();
  DownloadThreadV2(address, 1, run);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::optional<Error> err = run->failure.Get();
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message(),
              testing::MatchesRegex(R"(GET http://127\.0\.0\.1:[0-9]+/front/k\?c=\*\*\*\*-[0-9]+-)"
                                    "[0-9]+: Couldn't connect to server"));
  EXPECT_THAT(err->message(), testing::StartsWith("GET http://" + address + "/front/k?c=****-"));
  EXPECT_FALSE(R.FatalError.load());
}

}  // namespace
}  // namespace ploz
