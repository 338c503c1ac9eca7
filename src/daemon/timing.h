// The protocol's waits, and the time scale that shortens them for tests.
#pragma once

#include <cstdint>
#include <functional>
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

// A draw uniform in [0, 1). The agent's redials and keep-alive phase are
// spread with it, so that a fleet that lost its server at one instant does
// not come back at one instant; tests pass draws of their choosing.
using UniformDraw = std::function<double()>;
// Draws from a generator seeded by the system; any task may call it.
UniformDraw SystemUniformDraw();

// The scheduled wait before the redial that follows `attempts` failed ones:
// 1 s, 1 s, 2 s, 4 s ... 32768 s.
int64_t RedialScheduleSeconds(int64_t attempts);
// d stretched by 0.5 + u: uniform over d/2 to 3d/2 for a uniform u, so the
// mean stays d.
Clock::Duration SpreadWait(Clock::Duration d, double u);
// The first keep-alive tick's distance from the dial: uniform over
// (0, period] for a uniform u; later ticks follow one period apart.
Clock::Duration KeepAlivePhase(Clock::Duration period, double u);

// PLOZ_DAEMON_TIME_SCALE: a decimal from 1 to 1000; nothing (use 1) when
// unset, anything else is refused.
std::optional<int64_t> ParseTimeScale(std::optional<std::string_view> text);

}  // namespace ploz
