// A periodic timer whose ticks are never closer than half a period.
#pragma once

#include <chrono>

namespace ploz {

// The tick times of a periodic timer on the grid start + k * period. The
// next tick is the first grid point at least half a period after the
// caller comes back; the ones before it are dropped. A caller that comes
// back late (its work at the previous tick waited, or it lost its core)
// so never gets a tick at once: a sample taken then would close a window
// of next to no time since the previous one, whose rate is 0 or a spike,
// never the line's. The longer window before it already holds the bytes.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, std::chrono::nanoseconds period);
  // When the next tick is due, given the time the caller came back.
  Clock::time_point Next(Clock::time_point now);

 private:
  Clock::time_point start_;
  std::chrono::nanoseconds period_;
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
