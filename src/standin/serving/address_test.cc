#include "standin/serving/address.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(AddressTest, UrlHostBracketsOnlyIpv6) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {{"198.18.0.1", "198.18.0.1"}, {"::1", "[::1]"}, {"2001:db8::1", "[2001:db8::1]"}};
  for (const Case& c : cases) EXPECT_EQ(UrlHost(c.address), c.host);
}

}  // namespace
}  // namespace standin
