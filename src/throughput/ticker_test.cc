#include "throughput/ticker.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

using std::chrono::milliseconds;
using Clock = TickSchedule::Clock;

TEST(TransferTickerTest, TicksOnTheGridAtLeastHalfAPeriodAfterTheCallerCameBack) {
  const Clock::time_point t0{};
  TickSchedule s(t0, milliseconds(1000));
  struct Case {
    int64_t backMs;  // when the caller asks for its next tick
    int64_t tickMs;
  } cases[] = {
      {10, 1000},    // on time
      {1100, 2000},  // its work took a tenth of a period
      {1500, 2000},  // half a period left: still this grid point
      {1501, 3000},  // less than half a period left: that tick would close a
                     // window of next to no time, so it is dropped
      {4500, 5000},  // came back 2.5 periods late: no tick at once
      {4600, 6000},
      {-300, 1000},  // before the start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Next(t0 + milliseconds(c.backMs)), t0 + milliseconds(c.tickMs)) << c.backMs;
  }
}

TEST(TransferTickerTest, NoTickFallsWithinHalfAPeriodOfTheCallersReturn) {
  const auto period = std::chrono::nanoseconds(333333333);  // -hz 3
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  TickSchedule s(t0, period);
  for (int64_t ms = 0; ms < 10000; ms += 7) {
    const Clock::time_point now = t0 + milliseconds(ms);
    const Clock::time_point tick = s.Next(now);
    EXPECT_GE(tick - now, period / 2) << ms;
    EXPECT_LT(tick - now, period + period / 2) << ms;
    EXPECT_EQ((tick - t0) % period, std::chrono::nanoseconds(0)) << ms;
  }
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
