// A clock that moves only when a test advances it.
#pragma once

#include <atomic>
#include <thread>

#include "daemon/clock.h"

namespace ploz {

class ManualClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(Duration(now_.load())); }

  void Advance(Duration d) { now_ += d.count(); }

  // Waiters re-check every millisecond of real time instead of being told
  // of Advance: a waiter may be gone by the time the clock moves, so the
  // clock keeps no pointers to them.
  bool Wait(CondVar& cv, std::optional<TimePoint> deadline) override {
    if (!deadline) {
      cv.WaitFor(std::chrono::milliseconds(1));
      return true;
    }
    if (Now() >= *deadline) return false;
    ++timedWaiters_;
    cv.WaitFor(std::chrono::milliseconds(1));
    --timedWaiters_;
    return Now() < *deadline;
  }

  // How many tasks wait for a deadline now.
  int Waiters() const { return timedWaiters_.load(); }

 private:
  // Starts far from zero so that "the zero time" is never a recent moment.
  std::atomic<Duration::rep> now_{
      std::chrono::duration_cast<Duration>(std::chrono::hours(1000)).count()};
  std::atomic<int> timedWaiters_{0};
};

}  // namespace ploz
