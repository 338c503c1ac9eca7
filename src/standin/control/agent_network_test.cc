/*
 * Tests the network rules on their own, without a socket: Peer builds the address that an accepted
 * connection would show, and the tables pair it with parsed networks or whole AgentNetworks
 * settings.
 */
#include "standin/control/agent_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace standin {
namespace {

sockaddr_storage Peer(const std::string& text) {
  sockaddr_storage sa{};
  auto& in = reinterpret_cast<sockaddr_in&>(sa);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
  if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr), 1) << text;
    in6.sin6_family = AF_INET6;
  }
  return sa;
}

TEST(AgentNetworkTest, ContainsByPrefixAndFamily) {
  struct Case {
    std::string network;
    std::string peer;
    bool inside;
  } cases[] = {
      {"198.18.0.0/15", "198.19.255.255", true},
      {"198.18.0.0/15", "198.20.0.0", false},
      {"198.18.4.0/23", "198.18.5.77", true},  // a prefix that cuts a byte
      {"198.18.4.0/23", "198.18.6.1", false},
      {"198.18.0.7", "198.18.0.7", true},  // one address
      {"198.18.0.7", "198.18.0.6", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "2001:db8::1", true},
      // An IPv4 peer on a dual-stack socket is still an IPv4 address, and
      // no IPv6 network holds an IPv4 peer.
      {"198.18.0.0/15", "::ffff:198.18.3.4", true},
      {"198.18.0.0/15", "::ffff:10.0.0.1", false},
      {"198.18.0.0/15", "::198.18.3.4", false},
      {"::/0", "198.18.0.1", false},
      {"::ffff:0:0/96", "198.18.0.1", false},
      {"0.0.0.0/0", "2001:db8::1", false},
  };
  for (const Case& c : cases) {
    std::optional<AgentNetwork> n = ParseAgentNetwork(c.network);
    // Stops before n is dereferenced when a network in the table does not parse.
    ASSERT_TRUE(n) << c.network;
    EXPECT_EQ(n->Contains(Peer(c.peer)), c.inside) << c.network << " " << c.peer;
  }
}

TEST(AgentNetworkTest, RefusesWhatIsNotOneNetwork) {
  // Among them are host bits past the prefix, a prefix too long for its family, an address of
  // three parts, a blank or a sign before the number, and text left over after it.
  for (const char* text : {"", "/24", "198.18.0.1/24", "198.18.0.0/33", "198.18.0/24",
                           "198.18.0.0/", "198.18.0.0/-1", "198.18.0.0/ 8", "198.18.0.0/0008",
                           "2001:db8::1/32", "::/129", "fe80::1%lo/64", "lab", "198.18.0.0/15/1"}) {
    EXPECT_FALSE(ParseAgentNetwork(text)) << text;
  }
}

TEST(AgentNetworkTest, AnAccountsOwnNetworksReplaceTheCommonOnes) {
  AgentNetworks nets;
  nets.everyAccount = {*ParseAgentNetwork("198.18.0.0/24")};
  nets.byAccount["lab"] = {*ParseAgentNetwork("198.18.7.0/24"),
                           *ParseAgentNetwork("2001:db8::/64")};
  struct Case {
    std::string user;
    std::string peer;
    bool allowed;
  } cases[] = {
      {"demo", "198.18.0.9", true},    {"demo", "198.18.7.9", false}, {"lab", "198.18.7.9", true},
      {"lab", "2001:db8::9", true},    {"lab", "198.18.0.9", false},  {"other", "198.18.0.9", true},
      {"other", "2001:db8::9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nets.Allows(c.user, Peer(c.peer)), c.allowed) << c.user << " " << c.peer;
  }
  // With no networks set at all, any peer may log in.
  EXPECT_TRUE(AgentNetworks{}.Allows("demo", Peer("203.0.113.1")));
}

}  // namespace
}  // namespace standin
