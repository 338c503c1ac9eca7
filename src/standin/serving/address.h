// Address texts of the service's own endpoints: which literals it may
// listen on or name as a test server, and how a URL writes them.
#pragma once

#include <string>

#include "platform/ip_address.h"

namespace standin {

// Whether text is an IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& text);

// Whether text is an IPv4 or IPv6 literal of one unicast host: not a
// wildcard, multicast or broadcast address, no zone, no prefix length.
bool IsUnicastAddress(const std::string& text);

// Whether text is 0.0.0.0 or :: (every address of its family).
bool IsWildcardAddress(const std::string& text);

// Whether text is a DNS host name: dot-separated labels of letters, digits
// and inner hyphens, at most 63 bytes each and 253 in all, not all digits
// (an IPv4 address is no name).
bool IsDnsName(const std::string& text);

// An IPv6 literal in its shortest form ("2001:DB8:0::1" -> "2001:db8::1");
// anything else as given.
std::string CanonicalAddress(const std::string& text);

// The address as a URL host: IPv6 literals in brackets (the client's own).
using ploz::UrlHost;

}  // namespace standin
