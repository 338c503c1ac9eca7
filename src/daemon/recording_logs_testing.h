// Both daemon logs kept in memory, for tests to wait on and inspect.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "daemon/client.h"
#include "daemon/service_log.h"

namespace ploz {

class RecordingLogs final : public ServiceLog {
 public:
  void Info(std::string_view t) override { Add("I: " + std::string(t)); }
  void Warning(std::string_view t) override { Add("W: " + std::string(t)); }
  void Error(std::string_view t) override { Add("E: " + std::string(t)); }

  // stdlog lines are kept with "S: " in front, the service manager's
  // status lines with "N: ".
  DaemonLogs logs() {
    return DaemonLogs{[this](std::string_view t) { Add("S: " + std::string(t)); }, this,
                      [this](std::string_view t) { Add("N: " + std::string(t)); }};
  }

  std::vector<std::string> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  int Count(const std::string& line) const {
    MutexLock lock(mu_);
    return CountLocked(line);
  }
  // Waits until line was logged at least n times.
  bool WaitFor(const std::string& line, int n = 1,
               std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    MutexLock lock(mu_);
    while (CountLocked(line) < n) {
      if (!cv_.WaitUntil(deadline)) break;
    }
    return CountLocked(line) >= n;
  }

 private:
  int CountLocked(const std::string& line) const REQUIRES(mu_) {
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  void Add(std::string line) {
    MutexLock lock(mu_);
    lines_.push_back(std::move(line));
    cv_.SignalAll();
  }
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace ploz
