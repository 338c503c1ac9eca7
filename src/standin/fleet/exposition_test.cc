#include "standin/fleet/exposition.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace standin {
namespace {

TEST(ExpositionTest, LabelValuesAreQuotedAsTheFormatReadsThem) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"lab-1", "lab-1"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"S\xc3\xa3o Paulo", "S\xc3\xa3o Paulo"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"cut\xc3", "cut\xef\xbf\xbd"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LabelValue(c.in), c.out) << c.in;
}

TEST(ExpositionTest, FamiliesAndSamples) {
  Exposition e;
  e.Family("ploz_x_total", "counter", "What \\ it counts.\nReally.");
  e.Sample("ploz_x_total", 12345678901234.0);
  e.Family("ploz_y", "gauge", "A figure.");
  e.Sample("ploz_y", {{"account", "al\"ice"}, {"machine", "lab-1"}}, 0.0125);
  e.Sample("ploz_y", std::numeric_limits<double>::quiet_NaN());
  e.Sample("ploz_y", -std::numeric_limits<double>::infinity());
  EXPECT_EQ(e.text(),
            "# HELP ploz_x_total What \\\\ it counts.\\nReally.\n"
            "# TYPE ploz_x_total counter\n"
            "ploz_x_total 12345678901234\n"
            "# HELP ploz_y A figure.\n"
            "# TYPE ploz_y gauge\n"
            "ploz_y{account=\"al\\\"ice\",machine=\"lab-1\"} 0.0125\n"
            "ploz_y NaN\n"
            "ploz_y -Inf\n");
}

}  // namespace
}  // namespace standin
