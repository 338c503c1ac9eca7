/*
 * Feeds whole bodies to CheckEnvelope with one known key and compares the error text, which shows
 * not just that a body was refused but at which check.
 */
#include "standin/api/envelope.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

bool Known(const std::string& k) {
  return k == "abc123";
}

TEST(EnvelopeTest, AcceptsTheClientsEnvelope) {
  // The line breaks, the spaces before colons, the unused "auid" and the key placed last must all
  // make no difference.
  std::string body =
      "{\n\t\t\"auid\" : 4,\n\t\t\"json\" : \"{\\\"key\\\":\\\"abc123\\\",\\\"log\\\":[\\\"a "
      "b\\\"]}\",\n\t\t\"annotation\": \"two words\", \n\t\t\"key\" : \"abc123\"\n\n\t}";
  EnvelopeCheck c = CheckEnvelope(body, Known);
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.envelope.key, "abc123");
  EXPECT_EQ(c.envelope.annotation, "two words");
  EXPECT_EQ(c.envelope.document["log"][0], "a b");
}

// The last two cases pass the depth limit of 64 at different levels: 100 brackets inside the
// "json" string leave the envelope itself shallow, so the inner document is blamed, while 100000
// bare braces fail the envelope.
TEST(EnvelopeTest, Refusals) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "the envelope is not a JSON object"},
      {"[1]", "the envelope is not a JSON object"},
      {"{\"key\":1}", "the envelope has no string \"key\""},
      {"{\"key\":\"other\",\"json\":\"{}\"}", "unknown results key"},
      {"{\"key\":\"abc123\"}", "the envelope has no string \"json\""},
      {"{\"key\":\"abc123\",\"json\":{}}", "the envelope has no string \"json\""},
      {"{\"key\":\"abc123\",\"json\":\"[]\"}", "the \"json\" member is not a JSON object"},
      {"{\"key\":\"abc123\",\"json\":\"{\",\"annotation\":\"\"}",
       "the \"json\" member is not a JSON object"},
      {"{\"key\":\"abc123\",\"json\":\"{}\",\"annotation\":5}",
       "the \"annotation\" member is not a string"},
      {"{\"key\":\"abc123\",\"json\":\"" + std::string(100, '[') + "\"}",
       "the \"json\" member is not a JSON object"},
      {std::string(100000, '{'), "the envelope is not a JSON object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckEnvelope(c.body, Known).error, c.error) << c.body.substr(0, 40);
  }
}

TEST(EnvelopeTest, NestingWithinTheLimitIsFine) {
  // The 30 arrays sit in one object, a depth of 31.
  std::string deep = std::string(30, '[') + std::string(30, ']');
  std::string body = "{\"key\":\"abc123\",\"json\":\"{\\\"a\\\":" + deep + "}\",\"x\":\"[[[[\"}";
  EXPECT_EQ(CheckEnvelope(body, Known).error, "");
}

}  // namespace
}  // namespace standin
