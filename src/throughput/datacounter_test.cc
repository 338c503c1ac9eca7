#include "throughput/datacounter.h"

#include <gtest/gtest.h>

#include <thread>

namespace ploz {
namespace {

TEST(TransferCounterTest, SumsWhatArrivedSincePreviousCall) {
  CounterList total(2);
  std::vector<uint64_t> last(total.size(), 0);
  total.Add(1, 1000);
  total.Add(2, 3000);
  EXPECT_EQ(SumSincePrevious(total, last), 4000u);
  EXPECT_EQ(SumSincePrevious(total, last), 0u);
  total.Add(2, 5);
  EXPECT_EQ(SumSincePrevious(total, last), 5u);
}

TEST(TransferCounterTest, NoStreamsSumToZero) {
  CounterList total(0);
  std::vector<uint64_t> last(total.size(), 0);
  EXPECT_EQ(SumSincePrevious(total, last), 0u);
}

// Streams add while the monitor samples: every byte is counted exactly
// once across the samples.
TEST(TransferCounterTest, ConcurrentWritersLoseNothing) {
  constexpr int kStreams = 4;
  constexpr uint64_t kAdds = 200000;
  CounterList total(kStreams);
  std::vector<uint64_t> last(total.size(), 0);
  std::vector<std::thread> writers;
  for (int id = 1; id <= kStreams; ++id) {
    writers.emplace_back([&total, id] {
      for (uint64_t i = 0; i < kAdds; ++i) total.Add(id, 3);
    });
  }
  uint64_t seen = 0;
  for (int i = 0; i < 1000; ++i) seen += SumSincePrevious(total, last);
  for (auto& w : writers) w.join();
  seen += SumSincePrevious(total, last);
  EXPECT_EQ(seen, kStreams * kAdds * 3);
}

}  // namespace
}  // namespace ploz
