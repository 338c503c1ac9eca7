/*
 * Checks by tables of cases how a server text becomes a URL and which address family the two flags
 * select.
 */
#include "core/server_address.h"

#include <gtest/gtest.h>

#include "core/runtime.h"

namespace ploz {
namespace {

// 2001:db8::1 gains brackets, speed.example:8080 keeps its colon as the port separator, and [::1]
// must not be bracketed twice. The path is the same throughout, so the cases differ in the host
// part alone.
TEST(ServerAddressTest, TestServerURLBracketsIPv6Only) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"198.18.0.1", "http://198.18.0.1/front/0k"},
      {"198.18.0.1:8080", "http://198.18.0.1:8080/front/0k"},
      {"2001:db8::1", "http://[2001:db8::1]/front/0k"},
      {"::1", "http://[::1]/front/0k"},
      // A stream-plan entry carries the port behind the brackets already.
      {"[2001:db8::1]:8080", "http://[2001:db8::1]:8080/front/0k"},
      {"[::1]:8080", "http://[::1]:8080/front/0k"},
      {"[::1]", "http://[::1]/front/0k"},
      {"speed.example", "http://speed.example/front/0k"},
      {"speed.example:8080", "http://speed.example:8080/front/0k"},
  };
  for (const Case& c : cases) EXPECT_EQ(TestServerURL(c.server, "/front/0k"), c.want) << c.server;
}

// All four flag combinations are covered; setting both must act like setting neither, not let one
// flag win.
TEST(ServerAddressTest, OneFamilyOnlyWhenOneFlagIsGivenAlone) {
  struct Case {
    bool ipv4, ipv6;
    AddressFamily want;
  } cases[] = {
      {false, false, AddressFamily::kAny},
      {true, false, AddressFamily::kIPv4},
      {false, true, AddressFamily::kIPv6},
      {true, true, AddressFamily::kAny},
  };
  for (const Case& c : cases) {
    UserFlags f;
    f.Ipv4 = c.ipv4;
    f.Ipv6 = c.ipv6;
    EXPECT_EQ(TestFamily(f), c.want) << c.ipv4 << c.ipv6;
  }
}

}  // namespace
}  // namespace ploz
