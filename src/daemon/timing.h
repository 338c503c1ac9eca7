// The protocol's waits, and the time scale that shortens them for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/clock.h"

namespace ploz {

inline constexpr int64_t InternalKeepAliveSeconds = 60;
inline constexpr int64_t DisconnectionTimeout = 5 * InternalKeepAliveSeconds;
inline constexpr int64_t kReconnectLimit = 17;

// One "second" of the keep-alive, silence and redial waits lasts
// 1/scale s; the 5 s login wait is not scaled.
struct DaemonTiming {
  int64_t scale = 1;

  Clock::Duration Seconds(int64_t n) const;
  // Whole scaled seconds in d, fractions dropped.
  int64_t WholeSeconds(Clock::Duration d) const;
};

// PLOZ_DAEMON_TIME_SCALE: a decimal from 1 to 1000; nothing (use 1) when
// unset, anything else is refused.
std::optional<int64_t> ParseTimeScale(std::optional<std::string_view> text);

}  // namespace ploz
