// A mutex the compiler knows as a lock, the scoped holder of one, and a
// condition variable bound to one. With these, GUARDED_BY fields and
// REQUIRES functions (base/thread_annotations.h) are checked by clang's
// -Wthread-safety; std::mutex carries no attributes in libstdc++, so locks
// taken through it are invisible to the analysis.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace ploz {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock where it cannot see
  // the taking (a callback run under it). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable tied to one Mutex, which every caller holds. A wait
// gives the lock up while it sleeps and holds it again on return, and may
// return without a signal: callers wait in a loop on their own condition,
//   while (!ready_) cv_.Wait();
// written in the function that holds the lock, where the analysis sees
// that the condition's fields are read under it (a predicate lambda would
// be checked as a function of its own, without the lock).
class CondVar {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once the deadline has passed.
  bool WaitUntil(TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    const bool early = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return early;
  }
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
  Mutex* const mu_;
};

}  // namespace ploz
