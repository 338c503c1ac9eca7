// A count of unfinished tasks that a caller raises before starting each task
// and then waits on until it is back at zero.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ploz {

class CompletionCounter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return pending_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t pending_ = 0;
};

}  // namespace ploz
