// Which addresses an account's agents may log in from.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// One IPv4 or IPv6 network, as "198.18.0.0/15", "2001:db8::/32" or a single
// address (a /32 or /128).
struct AgentNetwork {
  int family = AF_INET;
  std::array<uint8_t, 16> bytes{};  // the network's address, host bits clear
  int prefix = 32;
  std::string text;  // as the operator wrote it, for messages

  // Whether peer (an accepted connection's address) lies in the network.
  // An IPv4 peer that a dual-stack socket shows as ::ffff:a.b.c.d counts as
  // the IPv4 address it is.
  bool Contains(const sockaddr_storage& peer) const;
};

// Nothing when text is not one network; host bits set past the prefix are
// refused as the typing slip they most likely are.
std::optional<AgentNetwork> ParseAgentNetwork(std::string_view text);

struct AgentNetworks {
  std::vector<AgentNetwork> everyAccount;
  // An account named here is held to its own networks alone.
  std::map<std::string, std::vector<AgentNetwork>> byAccount;

  // With no network that applies to user, every address is allowed.
  bool Allows(const std::string& user, const sockaddr_storage& peer) const;
};

}  // namespace standin
