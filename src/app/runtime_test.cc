/*
 * Checks that ParseDecimal accepts an optional sign and digits, and gives 0 for the other texts
 * tried: blanks, a doubled sign, hex and an overflowing number.
 */
#include "app/runtime.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

TEST(ParseDecimalTest, AcceptsOnlySignAndDigits) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"6", 6},    {"+7", 7},    {"-3", -3},   {"", 0},       {"X", 0},
      {" 6", 0},   {"6 ", 0},    {"1e3", 0},   {"ten", 0},    {"-", 0},
      {"+", 0},    {"+-1", 0},   {"--1", 0},   {"0x10", 0},   {"99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ploz
