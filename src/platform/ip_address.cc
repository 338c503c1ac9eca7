/*
 * Classifies address text, joins and splits host and port, and resolves names through the system
 * resolver. inet_pton is the one judge of what counts as a literal: bracketing, splitting and
 * family detection all ask it, so they agree on every input. Resolution runs in two steps, a
 * lookup that yields a socket address and a second call that turns that address back into numeric
 * text.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ploz {
namespace {

// The five-character cap comes first and keeps v at 99999 or less, so the sum cannot overflow an
// int. "65536" passes the digit loop and fails the range; a sign or a space fails as a non-digit.
bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

bool IsIPv4Literal(std::string_view text) {
  in_addr a{};
  // inet_pton reads up to a NUL, which a string_view does not promise, hence the copy.
  return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool IsIPv6Literal(std::string_view text) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

AddressFamily FamilyOfLiteral(std::string_view text) {
  if (IsIPv4Literal(text)) return AddressFamily::kIPv4;
  if (IsIPv6Literal(text)) return AddressFamily::kIPv6;
  return AddressFamily::kAny;
}

std::string UrlHost(std::string_view address) {
  if (IsIPv6Literal(address)) return "[" + std::string(address) + "]";
  return std::string(address);
}

std::string JoinHostPort(std::string_view host, int port) {
  return UrlHost(host) + ":" + std::to_string(port);
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" close is 4, so host is "::1" and rest is ":8080".
    std::string_view host = text.substr(1, close - 1), rest = text.substr(close + 1);
    if (!IsIPv6Literal(host)) return std::nullopt;
    if (rest.empty()) return HostPort{std::string(host), ""};
    if (rest.front() != ':' || !ValidPort(rest.substr(1))) return std::nullopt;
    return HostPort{std::string(host), std::string(rest.substr(1))};
  }
  // The number of colons picks the form: none is a host alone, one separates host and port, more
  // can only be a bare IPv6 literal.
  const size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
  if (colons == 0) return HostPort{std::string(text), ""};
  if (colons > 1) {
    // Without brackets the colons are the address's own: no port to take.
    if (!IsIPv6Literal(text)) return std::nullopt;
    return HostPort{std::string(text), ""};
  }
  const size_t colon = text.find(':');
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.empty() || !ValidPort(port)) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string HostOf(std::string_view server) {
  // Text that does not split, such as "host:0", comes back whole rather than as an error.
  if (std::optional<HostPort> hp = SplitHostPort(server)) return hp->host;
  return std::string(server);
}

std::optional<Error> ResolveSocketAddress(const std::string& host, AddressFamily family,
                                          sockaddr_storage* to, socklen_t* toLen) {
  addrinfo hints{};
  hints.ai_family = family == AddressFamily::kIPv4   ? AF_INET
                    : family == AddressFamily::kIPv6 ? AF_INET6
                                                     : AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno, so it is read before another call can change
    // it.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Error("lookup " + host + ": " + why);
  }
  const addrinfo* pick = res;
  // A name of both families with no limit: IPv4 first, so a host that
  // answers both keeps its IPv4 latency and a probe and its echo agree.
  for (const addrinfo* a = res; family == AddressFamily::kAny && a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  // The address belongs to the resolver's list, so it is copied out before the list is freed.
  std::memcpy(to, pick->ai_addr, pick->ai_addrlen);
  *toLen = pick->ai_addrlen;
  freeaddrinfo(res);
  return std::nullopt;
}

ErrorOr<std::string> ResolveAddress(const std::string& host, AddressFamily family) {
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (std::optional<Error> err = ResolveSocketAddress(host, family, &to, &toLen)) return *err;
  char buf[NI_MAXHOST] = {0};
  // NI_NUMERICHOST makes this a pure conversion with no reverse lookup, and it normalizes the
  // spelling: "2001:DB8:0::1" comes out as "2001:db8::1".
  const int nc = getnameinfo(reinterpret_cast<const sockaddr*>(&to), toLen, buf, sizeof buf,
                             nullptr, 0, NI_NUMERICHOST);
  if (nc != 0) return Error("lookup " + host + ": " + gai_strerror(nc));
  return std::string(buf);
}

}  // namespace ploz
