#include "base/json_text.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

// A broken text's error names the place and never repeats the text: a
// credentials file cut off inside the password must not print it.
TEST(OutsideJson, ErrorsNameLineAndColumnOnly) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"uname":"u","upassword":"hunter2)", "JSON syntax error at line 1, column 34"},
      {"{\"uname\":\"u\",\n \"upassword\":\"hunter2\\q\"}",
       "JSON syntax error at line 2, column 23"},
      {"{\"a\":1,}", "JSON syntax error at line 1, column 8"},
      {"", "JSON syntax error at line 1, column 1"},
  };
  for (const Case& c : cases) {
    ErrorOr<nlohmann::json> got = ParseOutsideJson(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos);
  }
}

// Found by fuzzing: the parser throws a second kind of exception for a
// number beyond double's range, which ended the process.
TEST(OutsideJson, NumberOutOfRangeIsAnError) {
  for (const char* text : {"66e6666", "{\"key\":1e999}", "[-1e400]"}) {
    ErrorOr<nlohmann::json> got = ParseOutsideJson(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), "JSON number out of range");
  }
}

TEST(OutsideJson, NestingIsBoundedBeforeParsing) {
  const int n = 70000;
  std::string deep = "{\"servers\":" + std::string(n, '[') + std::string(n, ']') + "}";
  ErrorOr<nlohmann::json> got = ParseOutsideJson(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "JSON nested deeper than 64 levels at line 1, column 75");

  // Brackets inside strings do not count, and 64 levels still read.
  std::string inString = "{\"a\":\"" + std::string(1000, '[') + "\"}";
  EXPECT_TRUE(ParseOutsideJson(inString).ok());
  std::string escapedQuote = "{\"a\":\"\\\"[[[[\"}";
  EXPECT_TRUE(ParseOutsideJson(escapedQuote).ok());
  std::string limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseOutsideJson(limit).ok());
  EXPECT_FALSE(ParseOutsideJson("[" + limit + "]").ok());
}

TEST(OutsideJson, StrayLatin1ByteCostsOneCharacter) {
  ErrorOr<nlohmann::json> got = ParseOutsideJson("{\"locations\":[\"Z\xfcrich\"]}");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value()["locations"][0].get<std::string>(), "Z\xef\xbf\xbdrich");
}

}  // namespace
}  // namespace ploz
