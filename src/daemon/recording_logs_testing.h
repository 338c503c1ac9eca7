// Both daemon logs kept in memory, for tests to wait on and inspect.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int Count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Waits until line was logged at least n times.
  bool WaitFor(const std::string& line, int n = 1,
               std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait,
                        [&] { return std::count(lines_.begin(), lines_.end(), line) >= n; });
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace ploz
