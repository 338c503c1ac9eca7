// IP address text: which family a literal is, host:port joined and split
// with IPv6 literals in brackets, and resolution limited to one family.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ploz {

// The family that connections and echoes may use: kAny lets the resolver
// choose.
enum class AddressFamily { kAny, kIPv4, kIPv6 };

bool IsIPv4Literal(std::string_view text);
// A bare IPv6 literal, without brackets or zone.
bool IsIPv6Literal(std::string_view text);

// "host:port", with an IPv6 literal in brackets: "[2001:db8::1]:80".
std::string JoinHostPort(std::string_view host, int port);

// An address for a URL's authority: an IPv6 literal in brackets, anything
// else (IPv4, a host name, "host:port", an already bracketed literal with
// or without its port) as it is.
std::string UrlHost(std::string_view address);

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // empty when the text has none
};
// Splits "host:port", "[v6]:port", "[v6]", a bare IPv6 literal (no port:
// its colons belong to the address), or a host alone. nullopt for text
// that is none of these (an unclosed bracket, text after "]" that is not
// ":port", an empty host, a port that is not 1 to 65535).
std::optional<HostPort> SplitHostPort(std::string_view text);

// The host of "host:port" or of a bare address, brackets removed: the
// address the user was given back from a stream-plan entry.
std::string HostOf(std::string_view server);

// Resolves a host name or literal within the family: the numeric text of
// its first address (with kAny, its first IPv4 address if it has one). A literal of the other
// family fails like a name without an address of that family. The error carries the resolver's
// text.
[[nodiscard]] ErrorOr<std::string> ResolveAddress(const std::string& host, AddressFamily family);

// The same lookup as a socket address, for a caller that sends to it.
[[nodiscard]] std::optional<Error> ResolveSocketAddress(const std::string& host,
                                                        AddressFamily family, sockaddr_storage* to,
                                                        socklen_t* toLen);

// The family of a literal; kAny for a host name.
AddressFamily FamilyOfLiteral(std::string_view text);

}  // namespace ploz
