#include "throughput/download.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "app/runtime.h"
#include "throughput/loopback_server.h"

namespace ploz {
namespace {

using fixture::LoopbackServer;
using fixture::Reply;
using fixture::SeenRequest;
using namespace std::chrono_literals;

class TransferDownloadTest : public ::testing::Test {
 protected:
  TransferDownloadTest() : R(NewRuntime()) {
    R.MODE = "DAEMON";  // a fatal report marks the test instead of ending the process
    R.Postkey = "pk5ecret";
  }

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
  auto run = NewDownloadRun(1);
  auto done = Start(server.Address(), 1, run);
  ASSERT_TRUE(WaitFor([&] { return server.Requests().size() >= 20; }));
  run->monitorDownExited.store(true);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);

  std::vector<SeenRequest> seen = server.Requests();
  EXPECT_EQ(server.Connections(), seen.size());
  // Only bodies read before the flag went up, plus the one that saw it.
  uint64_t counted = run->threadBytesDownloadedTotal.Load(1);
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
  auto first = NewDownloadRun(2);
  auto done = Start(server.Address(), 2, first);
  ASSERT_TRUE(WaitFor([&] { return first->threadBytesDownloadedTotal.Load(2) > 1000000; }));

  auto second = NewDownloadRun(2);
  EXPECT_EQ(GetBytesRecvd(), 0u) << "the new run starts from zero";
  first->monitorDownExited.store(true, std::memory_order_release);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second->threadBytesDownloadedTotal.Load(2), 0u);
  EXPECT_EQ(first->threadBytesDownloadedTotal.Load(1), 0u);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(TransferDownloadTest, GetBytesRecvdAddsToDownBytes) {
  auto run = NewDownloadRun(2);
  run->threadBytesDownloadedTotal.Add(1, 1000);
  run->threadBytesDownloadedTotal.Add(2, 3000);
  R.Results.down_bytes = 10;
  EXPECT_EQ(GetBytesRecvd(), 4000u);
  EXPECT_EQ(GetBytesRecvd(), 0u);
  EXPECT_EQ(R.Results.down_bytes.load(), 4010u);
}

// A refused connection is fatal; the message shows the address with the
// results key masked.
TEST_F(TransferDownloadTest, RefusedConnectionIsFatal) {
  std::string address;
  {
    LoopbackServer gone([](const SeenRequest&) { return Reply{}; });
    address = gone.Address();
  }
  auto run = NewDownloadRun(1);
  ::testing::internal::CaptureStdout();
  auto done = Start(address, 1, run);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(R.FatalError.load());
  const std::regex want("Fatal Error \\(DAEMON\\) : GET http://" + address +
                        R"(/front/k\?c=\*\*\*\*-\d+-\d+: Couldn't connect to server\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

}  // namespace
}  // namespace ploz
