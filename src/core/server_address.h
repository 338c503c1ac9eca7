// Test-server addresses as the test uses them: URLs that bracket an IPv6
// literal, and the one family a test may be held to.
#pragma once

#include <string>
#include <string_view>

#include "platform/ip_address.h"

namespace ploz {

struct UserFlags;

// "http://" + the server + path. The server is an address as the server
// list gives it (IPv4 or IPv6 literal, host name) or a stream-plan entry
// ("host:port", "[v6]:port"); a bare IPv6 literal is put in brackets, so
// that its colons are not read as a port.
std::string TestServerURL(std::string_view server, std::string_view path);

// The family every test connection keeps to: the one of -ipv4 and -ipv6
// that is given alone; kAny with neither or both.
AddressFamily TestFamily(const UserFlags& flags);

// "IPv4" / "IPv6", for messages.
std::string_view FamilyName(AddressFamily family);

}  // namespace ploz
