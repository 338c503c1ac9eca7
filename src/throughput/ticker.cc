#include "throughput/ticker.h"

#include <thread>

namespace ploz {

TickSchedule::TickSchedule(Clock::time_point start, std::chrono::nanoseconds period)
    : start_(start),
      period_(period.count() > 0 ? period : std::chrono::seconds(1)),
      taken_(start) {}

TickSchedule::Clock::time_point TickSchedule::Next(Clock::time_point now) {
  // The first grid point after the previous tick was taken: the timer fills
  // its one-tick slot there, and drops every tick while the slot is full.
  auto since = taken_ - start_;
  Clock::time_point due = start_ + (since / period_ + 1) * period_;
  taken_ = due <= now ? now : due;
  return taken_;
}

void Ticker::Wait() {
  std::this_thread::sleep_until(schedule_.Next(TickSchedule::Clock::now()));
}

std::chrono::nanoseconds SamplePeriod(int64_t hertz) {
  if (hertz < 1) hertz = 1;
  return std::chrono::nanoseconds(1000000000 / hertz);
}

}  // namespace ploz
