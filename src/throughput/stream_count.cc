/*
 * Turns the user's count texts into streams requested, allowed and started.
 */
#include "throughput/stream_count.h"

#include <algorithm>
#include <limits>

#include "core/runtime.h"

namespace ploz {

StreamCount CountStreams(const std::string& streams, const std::string& total,
                         const std::string& perServer, size_t planEntries) {
  StreamCount c;
  c.requested = total == "X" ? ParseDecimal(streams) : ParseDecimal(total);
  int64_t allowed = 0;
  // A huge per-server setting must not wrap into a small or negative cap.
  const int64_t per = ParseDecimal(perServer);
  if (__builtin_mul_overflow(per, static_cast<int64_t>(planEntries), &allowed)) {
    // The entry count is not negative, so the sign of per tells which way the product overflowed.
    allowed = per < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  c.limit = std::min(c.requested, allowed);
  // With 6 entries, a limit of 10 starts 6 and one of -3 starts 0.
  c.started = std::clamp<int64_t>(c.limit, 0, static_cast<int64_t>(planEntries));
  return c;
}

}  // namespace ploz
