// RFC 3339 times, read strictly and written in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

// "2027-01-02T20:30:00Z", "2027-01-02T21:30:00.25+01:00": seconds since
// 1970 (UTC), a fraction rounded up, so that "at or after" keeps its
// meaning at whole seconds. nullopt for anything else: a missing offset, a
// day the month does not have, a blank, a trailing byte.
std::optional<int64_t> ParseRfc3339(std::string_view text);

// The form the store keeps times in: "2027-01-02T20:30:00Z".
std::string UtcText(int64_t unixSeconds);

}  // namespace standin
