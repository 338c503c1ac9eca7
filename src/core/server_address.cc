/*
 * Builds test URLs and turns the two family flags into one address family and its message text.
 */
#include "core/server_address.h"

#include "core/runtime.h"

namespace ploz {

std::string TestServerURL(std::string_view server, std::string_view path) {
  std::string url = "http://" + UrlHost(server);
  url += path;
  return url;
}

AddressFamily TestFamily(const UserFlags& flags) {
  // Equal flags mean neither or both were given; past this line exactly one is set.
  if (flags.Ipv4 == flags.Ipv6) return AddressFamily::kAny;
  return flags.Ipv4 ? AddressFamily::kIPv4 : AddressFamily::kIPv6;
}

std::string_view FamilyName(AddressFamily family) {
  switch (family) {
    case AddressFamily::kIPv4:
      return "IPv4";
    case AddressFamily::kIPv6:
      return "IPv6";
    case AddressFamily::kAny:
      break;
  }
  return "IP";
}

}  // namespace ploz
