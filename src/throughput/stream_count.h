// How many transfer streams a test runs.
#pragma once

#include <cstdint>
#include <string>

namespace ploz {

struct StreamCount {
  int64_t requested = 0;  // the direction's own count, or the total when one is set
  int64_t limit = 0;      // requested, capped at perServer x plan entries
  int64_t started = 0;    // streams that actually run: at most one per plan entry
};

// streams and total are the user's texts; total "X" means "not given".
// Texts that are not decimal integers read as 0; a negative result starts
// no stream.
StreamCount CountStreams(const std::string& streams, const std::string& total,
                         const std::string& perServer, size_t planEntries);

}  // namespace ploz
