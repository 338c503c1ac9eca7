/*
 * Checks the parser against fixed times and malformed texts, and then that what UtcText writes is
 * read back as the same second.
 */
#include "standin/api/rfc3339.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace standin {
namespace {

TEST(Rfc3339Test, StrictTimesToUnixSeconds) {
  struct Case {
    const char* text;
    // nullopt marks a text that must be refused. A number could not serve for that, as -1 is a
    // real time, the last second of 1969.
    std::optional<int64_t> unix;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-02T20:30:00Z", 1798921800},
      {"2027-01-02T21:30:00+01:00", 1798921800},
      {"2027-01-02T15:00:00-05:30", 1798921800},
      {"2027-01-02t20:30:00z", 1798921800},
      {"2027-01-02T20:29:59.000001Z", 1798921800},  // a fraction rounds up
      {"2027-01-02T20:30:00.000Z", 1798921800},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second
      {"1969-12-31T23:59:59Z", -1},
      {"2027-01-02T20:30:00", std::nullopt},
      {"2027-01-02", std::nullopt},
      {"2027-01-02 20:30:00Z", std::nullopt},
      {"2027-1-02T20:30:00Z", std::nullopt},
      {"2027-13-02T20:30:00Z", std::nullopt},
      {"2027-00-02T20:30:00Z", std::nullopt},
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2027-04-31T00:00:00Z", std::nullopt},
      {"2027-01-02T24:00:00Z", std::nullopt},
      {"2027-01-02T20:60:00Z", std::nullopt},
      {"2027-01-02T20:30:61Z", std::nullopt},
      {"2027-01-02T20:30:00.Z", std::nullopt},
      {"2027-01-02T20:30:00.1234567890Z", std::nullopt},
      {"2027-01-02T20:30:00+0100", std::nullopt},
      {"2027-01-02T20:30:00+24:00", std::nullopt},
      {"2027-01-02T20:30:00Z ", std::nullopt},
      {" 2027-01-02T20:30:00Z", std::nullopt},
      {"+2027-01-02T20:30:00Z", std::nullopt},
      {"", std::nullopt},
  };
  // Four rows spell the same instant with different offsets and letter case: 15:00 at -05:30 is
  // 20:30 UTC, just as 21:30 at +01:00 is. February 29 passes in 2000 but not in 1900, since a
  // century is a leap year only when 400 divides it.
  for (const Case& c : cases) EXPECT_EQ(ParseRfc3339(c.text), c.unix) << c.text;
}

TEST(Rfc3339Test, UtcTextReadsBack) {
  // The values include the epoch, a leap day and the last second of 2099.
  for (int64_t t : {int64_t{0}, int64_t{1798921800}, int64_t{951782400}, int64_t{4102444799}}) {
    const std::string text = UtcText(t);
    EXPECT_EQ(text.size(), 20u) << text;
    EXPECT_EQ(ParseRfc3339(text), t) << text;
  }
  // Reading back would miss an error that both directions share, so one text is also compared
  // literally.
  EXPECT_EQ(UtcText(1798921800), "2027-01-02T20:30:00Z");
}

}  // namespace
}  // namespace standin
