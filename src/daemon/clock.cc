/*
 * Sleeps in real monotonic time, with the lock released while asleep.
 */
#include "daemon/clock.h"

namespace ploz {

bool SteadyClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::optional<TimePoint> deadline, const std::function<bool()>& done) {
  if (!deadline) {
    cv.wait(lock, done);
    return true;
  }
  // With the deadline already past, done() is still checked, so true remains possible.
  return cv.wait_until(lock, *deadline, done);
}

}  // namespace ploz
