/*
 * Runs KeepTestFamily on small server lists and checks what remains and what was logged. One table
 * covers the four combinations of the two family flags against a shared list of mixed,
 * single-family and host-name servers. A second test covers a list that loses its only server.
 */
#include "selection/family_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/measurement_log_testing.h"
#include "core/runtime.h"

namespace ploz {
namespace {

APIServer Server(std::string location, std::vector<std::string> ips) {
  APIServer s;
  s.Long_addr = std::move(location);
  // Has to come before the move below, which empties ips.
  for (const std::string& a : ips) s.Ips += (s.Ips.empty() ? "" : " ") + a;
  s.IpList = std::move(ips);
  return s;
}

TEST(FamilyFilterTest, DropsTheOtherFamilysLiteralsAndEmptiedServers) {
  const std::vector<APIServer> list = {
      Server("Both", {"198.18.0.1", "2001:db8::1"}),
      Server("Four", {"198.18.0.2"}),
      Server("Six", {"2001:db8::2", "2001:db8::3"}),
      Server("Named", {"speed.example"}),
  };
  struct Kept {
    std::string location, ips;
  };
  // Neither flag and both flags expect the same result: the list untouched and an empty log.
  struct Case {
    bool ipv4, ipv6;
    std::vector<Kept> want;
    std::vector<std::string> log;
  } cases[] = {
      {false,
       false,
       {{"Both", "198.18.0.1 2001:db8::1"},
        {"Four", "198.18.0.2"},
        {"Six", "2001:db8::2 2001:db8::3"},
        {"Named", "speed.example"}},
       {}},
      {true,
       true,
       {{"Both", "198.18.0.1 2001:db8::1"},
        {"Four", "198.18.0.2"},
        {"Six", "2001:db8::2 2001:db8::3"},
        {"Named", "speed.example"}},
       {}},
      {true,
       false,
       {{"Both", "198.18.0.1"}, {"Four", "198.18.0.2"}, {"Named", "speed.example"}},
       {"Skipping address 2001:db8::1: not IPv4", "Skipping address 2001:db8::2: not IPv4",
        "Skipping address 2001:db8::3: not IPv4", "Skipping server Six: no IPv4 address"}},
      {false,
       true,
       {{"Both", "2001:db8::1"}, {"Six", "2001:db8::2 2001:db8::3"}, {"Named", "speed.example"}},
       {"Skipping address 198.18.0.1: not IPv6", "Skipping address 198.18.0.2: not IPv6",
        "Skipping server Four: no IPv6 address"}},
  };
  for (const Case& c : cases) {
    PlozAppRuntime& R = NewRuntime();
    R.Flags().Ipv4 = c.ipv4;
    R.Flags().Ipv6 = c.ipv6;
    R.APIServerlist.Servers = list;
    KeepTestFamily(R);
    const auto& got = R.APIServerlist.Servers;
    // Stops the test on a mismatch, because the loop indexes c.want by positions in got.
    ASSERT_EQ(got.size(), c.want.size()) << c.ipv4 << c.ipv6;
    for (size_t n = 0; n < got.size(); ++n) {
      EXPECT_EQ(got[n].Long_addr, c.want[n].location) << c.ipv4 << c.ipv6;
      EXPECT_EQ(got[n].Ips, c.want[n].ips) << c.ipv4 << c.ipv6;
      // IpList is joined the way Ips is, so one expected string catches the two drifting apart.
      std::string joined;
      for (const std::string& a : got[n].IpList) joined += (joined.empty() ? "" : " ") + a;
      EXPECT_EQ(joined, c.want[n].ips) << c.ipv4 << c.ipv6;
    }
    // Order counts: with IPv4 wanted, both of Six's address lines come before the line that
    // removes it.
    EXPECT_EQ(LogMessages(R), c.log) << c.ipv4 << c.ipv6;
  }
}

TEST(FamilyFilterTest, AListWithNothingOfTheFamilyEndsEmpty) {
  PlozAppRuntime& R = NewRuntime();
  R.Flags().Ipv6 = true;
  // Erasing the last server yields end(), which must finish the filter's loop.
  R.APIServerlist.Servers = {Server("Four", {"198.18.0.2", "198.18.0.3"})};
  KeepTestFamily(R);
  EXPECT_TRUE(R.APIServerlist.Servers.empty());
}

}  // namespace
}  // namespace ploz
