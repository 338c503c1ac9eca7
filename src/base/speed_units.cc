#include "base/speed_units.h"

#include <cstdio>

namespace ploz {
namespace {

struct Step {
  uint64_t size;
  const char* unit;
};

// Largest first; a rate is shown in the largest unit it strictly exceeds.
constexpr Step kSteps[] = {{tb, unitTB}, {gb, unitGB}, {mb, unitMB}, {kb, unitKB}};

}  // namespace

std::string HumanSpeedUnit(uint64_t bps) {
  if (bps > pb) return tooDamnFast;
  for (const Step& s : kSteps) {
    if (bps > s.size) return s.unit;
  }
  return unitBB;
}

std::string HumanSpeed(uint64_t bps) {
  if (bps > pb) return tooDamnFast;
  char buf[64];
  for (const Step& s : kSteps) {
    if (bps > s.size) {
      std::snprintf(buf, sizeof buf, "%.02f %s",
                    static_cast<double>(bps) / static_cast<double>(s.size),
                    HumanSpeedUnit(bps).c_str());
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(bps), unitBB);
  return buf;
}

}  // namespace ploz
