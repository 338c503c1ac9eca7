// A periodic timer that keeps at most one tick waiting.
#pragma once

#include <chrono>

namespace ploz {

// The tick times of a periodic timer on the grid start + k * period. A
// caller that comes back late gets one tick at once; the ticks it missed
// beyond that one are dropped, and the next tick is the next grid point.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, std::chrono::nanoseconds period);
  // When the next tick is due, given the time now; the tick counts as taken.
  Clock::time_point Next(Clock::time_point now);

 private:
  Clock::time_point start_;
  std::chrono::nanoseconds period_;
  Clock::time_point taken_;  // when the previous tick was taken
};

class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period)
      : schedule_(TickSchedule::Clock::now(), period) {}
  // Sleeps until the next tick.
  void Wait();

 private:
  TickSchedule schedule_;
};

// One second divided by hertz, fraction of a nanosecond dropped. Rates below
// 1 give no usable period and sample once a second.
std::chrono::nanoseconds SamplePeriod(int64_t hertz);

}  // namespace ploz
