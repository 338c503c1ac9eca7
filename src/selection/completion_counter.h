// A count of unfinished tasks that a caller raises before starting each task
// and then waits on until it is back at zero.
#pragma once

#include <cstdint>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace ploz {

class CompletionCounter {
 public:
  void Add() {
    MutexLock lock(mu_);
    ++pending_;
  }
  void Done() {
    MutexLock lock(mu_);
    if (--pending_ == 0) zero_.SignalAll();
  }
  void Wait() {
    MutexLock lock(mu_);
    while (pending_ > 0) zero_.Wait();
  }

 private:
  Mutex mu_;
  CondVar zero_{&mu_};
  int64_t pending_ GUARDED_BY(mu_) = 0;
};

}  // namespace ploz
