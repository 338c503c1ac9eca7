/*
 * Blocks on the condition variable in real time.
 */
#include "daemon/clock.h"

namespace ploz {

bool SteadyClock::Wait(CondVar& cv, std::optional<TimePoint> deadline) {
  if (!deadline) {
    cv.Wait();
    return true;
  }
  cv.WaitUntil(*deadline);
  // Even a signalled wake returns false once the deadline is reached.
  return Now() < *deadline;
}

}  // namespace ploz
