#include "throughput/ticker.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

using std::chrono::milliseconds;
using Clock = TickSchedule::Clock;

TEST(TransferTickerTest, TicksOnTheGridAndDropsMissedTicks) {
  const Clock::time_point t0{};
  TickSchedule s(t0, milliseconds(1000));
  EXPECT_EQ(s.Next(t0 + milliseconds(10)), t0 + milliseconds(1000));
  EXPECT_EQ(s.Next(t0 + milliseconds(1100)), t0 + milliseconds(2000));
  // Handled 2.5 ticks late: the one waiting tick comes at once, the ticks
  // of 3 s and 4 s are dropped, and the grid resumes at 5 s.
  EXPECT_EQ(s.Next(t0 + milliseconds(4500)), t0 + milliseconds(4500));
  EXPECT_EQ(s.Next(t0 + milliseconds(4600)), t0 + milliseconds(5000));
  EXPECT_EQ(s.Next(t0 + milliseconds(5000)), t0 + milliseconds(6000));
}

TEST(TransferTickerTest, SamplePeriodDropsTheFractionOfANanosecond) {
  struct Case {
    int64_t hertz;
    int64_t ns;
  } cases[] = {{1, 1000000000}, {2, 500000000}, {3, 333333333}, {0, 1000000000}, {-4, 1000000000}};
  for (const Case& c : cases) EXPECT_EQ(SamplePeriod(c.hertz).count(), c.ns) << c.hertz;
}

}  // namespace
}  // namespace ploz
