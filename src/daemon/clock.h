// The time source behind every daemon timer, so that tests can run the long
// waits (keep-alive, silence, redial) on a clock they move by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace ploz {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  // Waits on cv, with lock held on entry and exit, until done() holds or,
  // with a deadline, until Now() reaches it. Whoever makes done() true must
  // notify cv under the same lock. Returns done().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::optional<TimePoint> deadline, const std::function<bool()>& done) = 0;
};

// The monotonic clock of the system.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<TimePoint> deadline, const std::function<bool()>& done) override;
};

}  // namespace ploz
