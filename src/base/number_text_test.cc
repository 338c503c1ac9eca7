#include "base/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace ploz {
namespace {

// Every integer the client reads from text (flags, settings, the server
// list) goes through here: the flag parser rejects what this does not take,
// the record's readers take it as 0.
TEST(ParseIntegerTextTest, TakesAnOptionalSignAndDigitsWithin64Bits) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"6", 6},
      {"+7", 7},
      {"-3", -3},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"+9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 6", std::nullopt},
      {"6 ", std::nullopt},
      {"6\n", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"ten", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a digit of another script
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIntegerText(c.text), c.want) << c.text;
}

TEST(RoundTest, UpFromHalfDownBelow) {
  struct Case {
    double val;
    int prec;
    double want;
  } cases[] = {
      {0.499, 2, 0.49}, {0.5, 2, 0.5},  {2.001, 2, 2.01},   {12.344, 2, 12.35},
      {1.875, 2, 1.88}, {1.1, 2, 1.11}, {-1.234, 2, -1.24}, {2.0, 2, 2.0},
      {0.3, 0, 0.0},    {0.5, 0, 1.0},  {12.5, 0, 13.0},    {0.0, 2, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(round(c.val, c.prec), c.want) << c.val << " prec " << c.prec;
  }
  EXPECT_TRUE(std::isnan(round(std::nan(""), 2)));
}

TEST(FloattoStringTest, ShortestPlainDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double val;
    const char* want;
  } cases[] = {
      {13.0, "13"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1.5e22, "15000000000000000000000"},
      {1e-7, "0.0000001"},
      {1.25e-5, "0.0000125"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-3.75, "-3.75"},
      {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9.386914167983514, "9.386914167983514"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloattoString(c.val), c.want) << c.want;
}

TEST(FloattoStringRoundTest, FixedPointTiesToEvenOnBinaryValue) {
  struct Case {
    double val;
    int prec;
    const char* want;
  } cases[] = {
      {1234.5, 0, "1234"},      {1235.5, 0, "1236"}, {2.675, 2, "2.67"},
      {1.5, 2, "1.50"},         {12.5, 0, "12"},     {13.5, 0, "14"},
      {12.51, 0, "13"},         {0.0, 0, "0"},       {1e21, 1, "1000000000000000000000.0"},
      {std::nan(""), 2, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloattoStringRound(c.val, c.prec), c.want) << c.want;
}

TEST(SpaceMapTest, DropsEveryUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a b\tc\nd\re\vf\fg", "abcdefg"},
      {"no\xC2\xA0"
       "break\xC2\x85next",
       "nobreaknext"},
      {"\xE1\x9A\x80"
       "a\xE2\x80\x80"
       "b\xE2\x80\x8A"
       "c\xE2\x80\xA8"
       "d\xE2\x80\xA9"
       "e",
       "abcde"},
      {"x\xE2\x80\xAFy\xE2\x81\x9Fz\xE3\x80\x80w", "xyzw"},
      // Zero-width space, U+200B, is not White_Space; nor are the C0
      // separators U+001C..U+001F.
      {"a\xE2\x80\x8B"
       "b\x1C",
       "a\xE2\x80\x8B"
       "b\x1C"},
      {"1.0s^Uploading^results {\"k\": [1, 2]}", "1.0s^Uploading^results{\"k\":[1,2]}"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9\xE6\x97\xA5"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SpaceMap(c.in), c.want) << c.in;
}

TEST(SpaceMapTest, KeepsInvalidBytesAsTheyAre) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\xFF b",
       "a\xFF"
       "b"},
      // A truncated sequence before a real white space: only the space goes.
      {"\xE2\x80 x", "\xE2\x80x"},
      // An overlong encoding of a blank is not a blank.
      {"\xC0\xA0", "\xC0\xA0"},
      // A lead byte followed by a valid no-break space.
      {"\xF0\xC2\xA0z", "\xF0z"},
      // An encoded surrogate is invalid, kept byte for byte.
      {"\xED\xA0\x80 ", "\xED\xA0\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(SpaceMap(c.in), c.want);
}

TEST(JsonQuoteTest, EscapesWhatJsonRequires) {
  EXPECT_EQ(JsonQuote("say \"hi\" \\ now\n\t\x01"), "\"say \\\"hi\\\" \\\\ now\\n\\t\\u0001\"");
  EXPECT_EQ(JsonQuote("Z\xC3\xBCrich"), "\"Z\xC3\xBCrich\"");
}

TEST(StartsWithWhiteSpaceTest, LooksAtTheFirstCharacterOnly) {
  EXPECT_TRUE(StartsWithWhiteSpace(" x"));
  EXPECT_TRUE(StartsWithWhiteSpace("\xC2\xA0x"));
  EXPECT_FALSE(StartsWithWhiteSpace("x "));
  EXPECT_FALSE(StartsWithWhiteSpace(""));
  EXPECT_FALSE(StartsWithWhiteSpace("\xFF "));
}

}  // namespace
}  // namespace ploz
