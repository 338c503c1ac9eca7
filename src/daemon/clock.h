// The time source behind every daemon timer, so that tests can run the long
// waits (keep-alive, silence, redial) on a clock they move by hand.
#pragma once

#include <chrono>
#include <optional>

#include "base/mutex.h"

namespace ploz {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  // One wait on cv, whose mutex the caller holds: until cv is signalled
  // (or wakes without cause) or, with a deadline, until Now() reaches it.
  // False once the deadline has passed. Callers loop on their condition:
  //   while (!done_) if (!clock.Wait(cv_, deadline)) break;
  // and whoever makes the condition true signals cv under the same mutex.
  virtual bool Wait(CondVar& cv, std::optional<TimePoint> deadline) = 0;
};

// The monotonic clock of the system.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool Wait(CondVar& cv, std::optional<TimePoint> deadline) override;
};

}  // namespace ploz
