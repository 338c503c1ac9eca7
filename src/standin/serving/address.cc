/*
 * Classifies address text by parsing it; no name is ever resolved. inet_pton decides what counts
 * as a literal, so a zone or a prefix length makes the parse fail, and the predicates answer false
 * for text that does not parse. The functions share no state and each parses its argument anew.
 */
#include "standin/serving/address.h"

#include <arpa/inet.h>

#include <cstdint>

namespace standin {

bool IsLoopbackAddress(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// An address of the service's own, for a test server or to listen on: a
// unicast IPv4 or IPv6 literal, not a wildcard, multicast or broadcast
// address, nor an IPv4 address dressed as IPv6.
bool IsUnicastAddress(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) != 0 && (a >> 28) != 0xe && a != 0xffffffffu;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return !IN6_IS_ADDR_UNSPECIFIED(&v6) && !IN6_IS_ADDR_MULTICAST(&v6) && !IN6_IS_ADDR_V4MAPPED(&v6);
}

bool IsWildcardAddress(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.s_addr == 0;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

bool IsDnsName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  bool allDigits = true;
  size_t label = 0;
  // Runs one step past the end, where a made-up dot closes the last label with the same checks as
  // the others.
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '.';
    if (c == '.') {
      // label == 0 must be tested first: at i = 0 it returns before text[i - 1] is read.
      if (label == 0 || label > 63 || text[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (c != '-' || label == 0)) return false;
    allDigits = allDigits && c >= '0' && c <= '9';
    ++label;
  }
  return !allDigits;
}

std::string CanonicalAddress(const std::string& text) {
  in6_addr a6{};
  char buf[INET6_ADDRSTRLEN] = "";
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &a6) != 1 ||
      !inet_ntop(AF_INET6, &a6, buf, sizeof buf)) {
    return text;
  }
  return buf;
}

}  // namespace standin
