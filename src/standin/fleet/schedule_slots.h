// What an operator may ask of a schedule, and where in time its starts
// fall: every interval is a slot aligned to the wall clock, and an agent's
// start falls at a drawn point of the slot's first slip part.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace standin {

// A test a minute is already more than a line should carry for long; a
// week apart is the least that still shows a trend.
constexpr int64_t kShortestIntervalSeconds = 60;
constexpr int64_t kLongestIntervalSeconds = 7 * 86400;
// PLOZ_STANDIN_TIME_SCALE's bounds.
constexpr int64_t kLargestTimeScale = 1000;

struct ScheduleRule {
  int64_t intervalSeconds = 0;
  double slip = 1.0;  // in (0, 1]
};

// SECONDS: a whole number from kShortestIntervalSeconds to
// kLongestIntervalSeconds, digits only.
ploz::ErrorOr<int64_t> ParseIntervalSeconds(std::string_view text);
// FRACTION: a decimal number greater than 0 and at most 1.
ploz::ErrorOr<double> ParseSlip(std::string_view text);
// PLOZ_STANDIN_TIME_SCALE: unset is 1; else a whole number from 1 to
// kLargestTimeScale.
ploz::ErrorOr<int64_t> ParseTimeScale(std::optional<std::string_view> text);

// Times are milliseconds since 1970 on the scheduler's clock.
struct Slot {
  int64_t start = 0;
  int64_t end = 0;  // start of the next
};
// The slot that holds atMs.
Slot SlotAt(int64_t atMs, int64_t intervalMs);
// The start of an agent in slot: draw (in [0, 1)) places it within the
// part of the slot's first slip*interval that is not before earliestMs, so
// that an agent planned late in a slot (at a login, after a restart) is
// not started at once along with every other late one. Nothing when that
// part is over.
std::optional<int64_t> StartInSlot(const Slot& slot, double slip, int64_t earliestMs, double draw);

}  // namespace standin
