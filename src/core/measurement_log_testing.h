// Test support: the test log as the messages that went in.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/runtime.h"

namespace ploz {

// The entries without their "<seconds>s" stamps, blanks restored; the stamps
// depend on the machine's load, the messages do not.
inline std::vector<std::string> LogMessages(const PlozAppRuntime& R) {
  MutexLock lock(R.MemLog.mu);
  std::vector<std::string> out;
  for (std::string e : R.MemLog.entries) {
    e = e.substr(e.find('^') + 1);
    std::replace(e.begin(), e.end(), '^', ' ');
    out.push_back(e);
  }
  return out;
}

}  // namespace ploz
