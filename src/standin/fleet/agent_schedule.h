// What the pages and the API show of an agent's schedule. The scheduler
// fills it; readers only show it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace standin {

struct AgentSchedule {
  std::string machine;
  std::string account;          // of the agent's last login; empty before any
  int64_t intervalSeconds = 0;  // one test per this many seconds
  double slip = 1.0;            // the part of the interval a start may fall anywhere in
  bool fleetWide = false;       // set by "--all", not for this machine alone
  // When the next test is due; unset while none is planned.
  std::optional<std::chrono::system_clock::time_point> nextStart;
  uint64_t started = 0;  // scheduled starts sent since the service started
  uint64_t missed = 0;   // scheduled tests that could not run
};

// Of the whole fleet since the service started; they only grow.
struct ScheduleCounts {
  uint64_t started = 0;
  uint64_t missed = 0;
};

}  // namespace standin
