/*
 * Parses network texts and decides whether a peer's address may log in for an account.
 * ParseAgentNetwork produces the address bytes and prefix that Contains compares bit by bit, and
 * Allows picks the list of networks that applies to the account.
 */
#include "standin/control/agent_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace standin {
namespace {

bool PrefixMatches(const uint8_t* a, const uint8_t* b, int prefix) {
  const int whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  // A full-length prefix has no byte left to compare, so returning here keeps a[whole] within the
  // address.
  if (rest == 0) return true;
  // For /15 one whole byte is compared and then seven bits with mask 0xfe, under which 18 and 19
  // are equal.
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool AgentNetwork::Contains(const sockaddr_storage& peer) const {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return family == AF_INET &&
           PrefixMatches(bytes.data(), reinterpret_cast<const uint8_t*>(&in.sin_addr), prefix);
  }
  if (peer.ss_family != AF_INET6) return false;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
  const uint8_t* a = in6.sin6_addr.s6_addr;
  if (family == AF_INET6) return PrefixMatches(bytes.data(), a, prefix);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Here the network is IPv4 and the peer IPv6. It matches only in the mapped form, whose last
  // four bytes are the IPv4 address.
  return std::memcmp(a, kMapped, sizeof kMapped) == 0 &&
         PrefixMatches(bytes.data(), a + 12, prefix);
}

std::optional<AgentNetwork> ParseAgentNetwork(std::string_view text) {
  AgentNetwork n;
  n.text = std::string(text);
  const size_t slash = text.find('/');
  const std::string addr(text.substr(0, slash));
  if (inet_pton(AF_INET, addr.c_str(), n.bytes.data()) == 1) {
    n.family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), n.bytes.data()) == 1) {
    n.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  const int most = n.family == AF_INET ? 32 : 128;
  n.prefix = most;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n.prefix);
    // The length limit refuses "0008", which would otherwise read as 8.
    if (p.empty() || p.size() > 3 || ec != std::errc() || end != p.data() + p.size() ||
        n.prefix < 0 || n.prefix > most) {
      return std::nullopt;
    }
  }
  for (int bit = n.prefix; bit < most; ++bit) {
    if (n.bytes[static_cast<size_t>(bit / 8)] & (0x80 >> (bit % 8))) return std::nullopt;
  }
  return n;
}

bool AgentNetworks::Allows(const std::string& user, const sockaddr_storage& peer) const {
  auto own = byAccount.find(user);
  // An account's own list replaces the common one and is not added to it.
  const std::vector<AgentNetwork>& nets = own != byAccount.end() ? own->second : everyAccount;
  if (nets.empty()) return true;
  for (const AgentNetwork& n : nets) {
    if (n.Contains(peer)) return true;
  }
  return false;
}

}  // namespace standin
