#include "core/measurement_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/log_escape.h"
#include "base/mutex.h"
#include "base/number_text.h"
#include "core/runtime.h"

namespace ploz {

void LogInit(PlozAppRuntime& R) {
  // Runs on the step task while probes and streams of a previous test may
  // still be logging.
  MutexLock lock(R.MemLog.mu);
  R.MemLog.entries.clear();
  R.MemLog.start = std::chrono::steady_clock::now();
}

std::string LogEntry(const TestLog& log, std::string_view message) {
  std::chrono::steady_clock::time_point start;
  {
    MutexLock lock(log.mu);
    start = log.start;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char head[64];
  std::snprintf(head, sizeof head, "%.2fs ", secs);
  std::string entry = head;
  entry.append(message);
  std::replace(entry.begin(), entry.end(), ' ', '^');
  return entry;
}

void LogAdd(PlozAppRuntime& R, std::string_view message) {
  std::string entry = LogEntry(R.MemLog, message);
  {
    MutexLock lock(R.MemLog.mu);
    R.MemLog.entries.push_back(entry);
  }
  if (R.Flags().PrintLog) {
    std::replace(entry.begin(), entry.end(), '^', ' ');
    // Entries carry outside text (locations, addresses); tabs stay as they are.
    entry = EscapeOutsideText(entry, "\t");
    entry += '\n';
    std::fwrite(entry.data(), 1, entry.size(), stdout);
  }
}

std::string GetLogStringForUpload(PlozAppRuntime& R) {
  MutexLock lock(R.MemLog.mu);
  std::string out;
  for (const std::string& e : R.MemLog.entries) {
    if (!out.empty()) out += ',';
    out += JsonQuote(e);
  }
  return out;
}

}  // namespace ploz
