/*
 * Collects time-stamped entries in MemLog and joins them into one string for upload. Access to
 * MemLog is guarded by logMu, while the start time is an atomic of its own, so LogEntry can format
 * without taking the lock.
 */
#include "core/test_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "core/helpers.h"
#include "core/runtime.h"

namespace ploz {
namespace {

using Clock = std::chrono::steady_clock;
// LogInit runs on the step task while probes and streams may be logging.
std::atomic<Clock::rep> logInitTime{Clock::now().time_since_epoch().count()};

}  // namespace

void LogInit() {
  if (IR) {
    // With IR null there is no list to empty, and only the clock restarts.
    std::lock_guard lock(IR->logMu);
    IR->MemLog.clear();
  }
  logInitTime.store(Clock::now().time_since_epoch().count());
}

std::string LogEntry(std::string_view message) {
  auto now = Clock::now().time_since_epoch().count();
  double secs = std::chrono::duration<double>(Clock::duration(now - logInitTime.load())).count();
  char head[64];
  std::snprintf(head, sizeof head, "%.2fs ", secs);
  std::string entry = head;
  entry.append(message);
  // Runs over the finished entry, so the blank after the seconds changes too: "a b" at 1.5 seconds
  // becomes "1.50s^a^b".
  std::replace(entry.begin(), entry.end(), ' ', '^');
  return entry;
}

void LogAdd(PlozAppRuntime& R, std::string_view message) {
  std::string entry = LogEntry(message);
  {
    // The lock covers the append alone, so a slow stdout does not hold up other tasks that log.
    std::lock_guard lock(R.logMu);
    R.MemLog.push_back(entry);
  }
  if (R.Flags().PrintLog) {
    std::replace(entry.begin(), entry.end(), '^', ' ');
    entry += '\n';
    std::fwrite(entry.data(), 1, entry.size(), stdout);
  }
}

std::string GetLogStringForUpload(PlozAppRuntime& R) {
  std::lock_guard lock(R.logMu);
  std::string out;
  for (const std::string& e : R.MemLog) {
    if (!out.empty()) out += ',';
    out += JsonQuote(e);
  }
  return out;
}

}  // namespace ploz
