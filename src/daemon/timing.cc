#include "daemon/timing.h"

#include "core/runtime.h"

namespace ploz {

Clock::Duration DaemonTiming::Seconds(int64_t n) const {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(n)) / scale;
}

int64_t DaemonTiming::WholeSeconds(Clock::Duration d) const {
  return d / Seconds(1);
}

std::optional<int64_t> ParseTimeScale(std::optional<std::string_view> text) {
  if (!text) return 1;
  int64_t n = ParseDecimal(*text);
  if (n < 1 || n > 1000) return std::nullopt;
  return n;
}

}  // namespace ploz
