#include "throughput/ticker.h"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace ploz {

TickSchedule::TickSchedule(Clock::time_point start, std::chrono::nanoseconds period)
    : start_(start), period_(period.count() > 0 ? period : std::chrono::seconds(1)) {}

TickSchedule::Clock::time_point TickSchedule::Next(Clock::time_point now) {
  // The first grid point at or after the earliest time, and never the
  // start itself (the division truncates toward zero before it).
  const Clock::time_point earliest = now + period_ / 2;
  const auto k = (earliest - start_ + period_ - std::chrono::nanoseconds(1)) / period_;
  return start_ + std::max<int64_t>(k, 1) * period_;
}

void Ticker::Wait() {
  std::this_thread::sleep_until(schedule_.Next(TickSchedule::Clock::now()));
}

std::chrono::nanoseconds SamplePeriod(int64_t hertz) {
  if (hertz < 1) hertz = 1;
  return std::chrono::nanoseconds(1000000000 / hertz);
}

}  // namespace ploz
