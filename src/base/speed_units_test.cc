#include "base/speed_units.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

TEST(HumanSpeedTest, StrictlyAboveEachUnit) {
  struct Case {
    uint64_t bps;
    const char* text;
    const char* unit;
  } cases[] = {
      {0, "0 bits/sec", "bits/sec"},
      {1024, "1024 bits/sec", "bits/sec"},
      {1025, "1.00 Kilobit/sec", "Kilobit/sec"},
      {1536, "1.50 Kilobit/sec", "Kilobit/sec"},
      {1048576, "1024.00 Kilobit/sec", "Kilobit/sec"},
      {1048577, "1.00 Megabit/sec", "Megabit/sec"},
      {12939428, "12.34 Megabit/sec", "Megabit/sec"},
      {1073741824, "1024.00 Megabit/sec", "Megabit/sec"},
      {1073741825, "1.00 Gigabit/sec", "Gigabit/sec"},
      {1099511627776ULL, "1024.00 Gigabit/sec", "Gigabit/sec"},
      {1099511627777ULL, "1.00 Terabit/sec", "Terabit/sec"},
      {1125899906842624ULL, "1024.00 Terabit/sec", "Terabit/sec"},
      {1125899906842625ULL, "Too fast to test", "Too fast to test"},
      {UINT64_MAX, "Too fast to test", "Too fast to test"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HumanSpeed(c.bps), c.text) << c.bps;
    EXPECT_EQ(HumanSpeedUnit(c.bps), c.unit) << c.bps;
  }
}

TEST(HumanSpeedTest, TwoDecimalsTieToEven) {
  // 1.125 and 1.375 Kilobit are exact binary ties.
  EXPECT_EQ(HumanSpeed(1152), "1.12 Kilobit/sec");
  EXPECT_EQ(HumanSpeed(1408), "1.38 Kilobit/sec");
}

}  // namespace
}  // namespace ploz
