// The monitor's side of a tally list in the tests: its previous counts and
// their instants, read the way the monitor reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "throughput/wire_tally.h"

namespace ploz {

class SampleReader {
 public:
  explicit SampleReader(size_t entries) : last_(entries, 0), lastAt_(entries) {}
  // The bytes of entries 1.. since the previous call.
  uint64_t Bytes(TallyList& tallies) {
    return SampleSincePrevious(tallies, last_, lastAt_,
                               [] { return std::chrono::steady_clock::now(); })
        .bytes;
  }

 private:
  std::vector<uint64_t> last_;
  std::vector<std::chrono::steady_clock::time_point> lastAt_;
};

}  // namespace ploz
