#include "throughput/datacounter.h"

#include <gtest/gtest.h>

#include <thread>

#include "throughput/wire_tally_testing.h"

namespace ploz {
namespace {

// Streams whose connections the kernel cannot count: the tallies are the
// streams' own counters.
struct OwnCounts {
  explicit OwnCounts(int64_t streams) : total(streams), tallies(total, KernelCarried()) {}
  uint64_t Sum() { return reader.Bytes(tallies); }
  CounterList total;
  TallyList tallies;
  SampleReader reader{total.size()};
};

TEST(TransferCounterTest, SumsWhatArrivedSincePreviousCall) {
  OwnCounts c(2);
  c.total.Add(1, 1000);
  c.total.Add(2, 3000);
  EXPECT_EQ(c.Sum(), 4000u);
  EXPECT_EQ(c.Sum(), 0u);
  c.total.Add(2, 5);
  EXPECT_EQ(c.Sum(), 5u);
}

TEST(TransferCounterTest, NoStreamsSumToZero) {
  OwnCounts c(0);
  EXPECT_EQ(c.Sum(), 0u);
}

// Streams add while the monitor samples: every byte is counted exactly
// once across the samples.
TEST(TransferCounterTest, ConcurrentWritersLoseNothing) {
  constexpr int kStreams = 4;
  constexpr uint64_t kAdds = 200000;
  OwnCounts c(kStreams);
  std::vector<std::thread> writers;
  for (int id = 1; id <= kStreams; ++id) {
    writers.emplace_back([&c, id] {
      for (uint64_t i = 0; i < kAdds; ++i) c.total.Add(id, 3);
    });
  }
  uint64_t seen = 0;
  for (int i = 0; i < 1000; ++i) seen += c.Sum();
  for (auto& w : writers) w.join();
  seen += c.Sum();
  EXPECT_EQ(seen, kStreams * kAdds * 3);
}

}  // namespace
}  // namespace ploz
