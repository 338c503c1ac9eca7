#include "standin/admin/admin_client.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(AdminClientTest, DecodesCEscapesAndRefusesBadOnes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"ping\\n", "ping\n"},       {"a\\tb\\r\\n", "a\tb\r\n"},
      {"\\x41\\x0a\\\\", "A\n\\"}, {"nul\\0end", std::string("nul\0end", 7)},
      {"plain", "plain"},          {"\\q", std::nullopt},
      {"end\\", std::nullopt},     {"\\x4", std::nullopt},
      {"\\xg1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeCEscapes(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace standin
