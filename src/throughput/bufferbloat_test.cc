#include "throughput/bufferbloat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "core/runtime.h"

namespace ploz {
namespace {

// None of these probes reaches its error bound.
void NoErrorBound() {
  ADD_FAILURE() << "the buffer-bloat probe gave up on errors";
}

using namespace std::chrono_literals;

class TransferBufferBloatTest : public testing::Test {
 protected:
  TransferBufferBloatTest() : R(NewRuntime()) {
    R.APIServerlist.Servers.push_back(APIServer{});
    VirtualServer nearest;
    nearest.Server = "127.0.0.1:80";
    R.APIServerlist.VirtualServers.push_back(nearest);
    R.Results.BufferbloatPings.push_back(PlozBBP{99, "stale"});
    R.SetCurrentlyDoing("preparing");
  }

  std::vector<PlozBBP> Samples() {
    MutexLock lock(R.resultsMu);
    return R.Results.BufferbloatPings;
  }

  bool LogHas(const std::string& message) {
    MutexLock lock(R.MemLog.mu);
    std::string stored = message;
    std::replace(stored.begin(), stored.end(), ' ', '^');
    return std::any_of(R.MemLog.entries.begin(), R.MemLog.entries.end(),
                       [&](const std::string& e) { return e.ends_with("s^" + stored); });
  }

  PlozAppRuntime& R;
};

// Samples carry the phase of the tick that sent them, and the probe ends
// at the first tick that reads "done". The probe address is the plan
// entry's without its port (and an IPv6 literal's brackets).
TEST_F(TransferBufferBloatTest, LabelsSamplesByPhaseAndEndsOnDone) {
  if (geteuid() != 0) GTEST_SKIP() << "ICMP echo needs root";
  struct Case {
    const char* entry;
    const char* address;
  } cases[] = {{"127.0.0.1:80", "127.0.0.1"}, {"[::1]:80", "::1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    R.APIServerlist.VirtualServers.front().Server = c.entry;
    R.SetCurrentlyDoing("preparing");
    {
      MutexLock lock(R.resultsMu);
      R.Results.BufferbloatPings = {PlozBBP{99, "stale"}};
    }
    R.isRoot = true;
    std::thread probe(BufferBloatTester, std::ref(R), NoErrorBound);
    std::this_thread::sleep_for(2500ms);
    R.SetCurrentlyDoing("download");
    std::this_thread::sleep_for(2000ms);
    R.SetCurrentlyDoing("done");
    probe.join();

    std::vector<PlozBBP> samples = Samples();
    ASSERT_GE(samples.size(), 3u);
    EXPECT_EQ(samples.front().phase, "preparing");
    EXPECT_EQ(samples.back().phase, "download");
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_GT(samples[i].ping, 0) << i;
      EXPECT_LT(samples[i].ping, 100) << i;
      if (i > 0 && samples[i - 1].phase == "download") {
        EXPECT_EQ(samples[i].phase, "download") << "phases only move forward";
      }
    }
    EXPECT_TRUE(LogHas(std::string("Bufferbloat test server = ") + c.address));
  }
}

TEST_F(TransferBufferBloatTest, WithoutRootTicksWithoutSamples) {
  R.isRoot = false;
  std::thread probe(BufferBloatTester, std::ref(R), NoErrorBound);
  std::this_thread::sleep_for(1500ms);
  R.SetCurrentlyDoing("done");
  probe.join();
  EXPECT_TRUE(Samples().empty()) << "earlier samples are dropped, none are taken";
}

// A test ends and the next begins within the probe's second, so the old
// probe never reads "done": it must still end, and add nothing to the new
// test's samples.
TEST_F(TransferBufferBloatTest, EndsWithItsTestWhenTheNextBeginsWithinTheSecond) {
  R.isRoot = geteuid() == 0;
  PreSpeedTestTasks(R);
  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
  std::thread probe([&] {
    BufferBloatTester(R, NoErrorBound);
    ended.set_value();
  });
  std::this_thread::sleep_for(1500ms);
  R.SetCurrentlyDoing("done");
  PreSpeedTestTasks(R);  // the next test's APIauth
  R.SetCurrentlyDoing("preparing");
  const bool endedInTime = endedFuture.wait_for(3s) == std::future_status::ready;
  if (!endedInTime) R.SetCurrentlyDoing("done");  // let it go, then fail
  probe.join();
  EXPECT_TRUE(endedInTime);
  // A probe that ran on would have sampled the new test's "preparing".
  EXPECT_TRUE(Samples().empty()) << Samples().size() << " samples of the old test leaked";
}

TEST_F(TransferBufferBloatTest, EmptyPlanEndsAtOnce) {
  R.APIServerlist.VirtualServers.clear();
  BufferBloatTester(R, NoErrorBound);  // returns without waiting for "done"
  EXPECT_TRUE(Samples().empty());
  EXPECT_FALSE(LogHas("Bufferbloat test server = 127.0.0.1"));
}

}  // namespace
}  // namespace ploz
