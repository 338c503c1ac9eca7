// The server-list request: the servers of a test and the results key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/servers.h"

namespace ploz {

struct PlozAppRuntime;

struct ServerListQuery {
  std::string platform;
  std::string tempkey;
  std::string apikey;
  bool ipv4 = false;
  bool ipv6 = false;
  std::string latlong;
};

// The query of this test: the user's API key, or the default one.
ServerListQuery ServerListQueryFor(const PlozAppRuntime& R, std::string platform,
                                   const std::string& defaultKey);

// base + "/?typ=p&auid=0&uid=0&plat=..&other=undefined&req=..&apikey=.." and
// the optional members. Values are percent-encoded so none can add or change
// a member; masked shows the two keys as "****".
std::string ServerListURL(const std::string& base, const ServerListQuery& q, bool masked);

struct ServerListReply {
  std::string key;  // the results key, "" when absent
  std::vector<APIServer> servers;
  std::optional<std::string> errormsg;
  // Addresses that are no host name or IP literal, as received, in order.
  std::vector<std::string> dropped;
};

// Reads a 200 reply; a body that is not a JSON object has no members.
// Addresses that fail IsServerAddress go to dropped, and a server left
// without an address is left out.
ServerListReply ParseServerListReply(std::string_view body);

// Whether an address from the list names a host: an IPv4 or IPv6 literal or
// a host name (letters, digits and inner hyphens in dot-separated labels).
bool IsServerAddress(std::string_view address);

// Ips split at every single space, empty pieces kept.
std::vector<std::string> SplitAddresses(std::string_view ips);

// The reply body for the trace log, with its "key" member masked; a body
// that does not read as a JSON object is shown by its size only.
std::string MaskedReplyForTrace(std::string_view body);

// The error of status 410 (a client too old for the service).
[[nodiscard]] std::optional<Error> PreCheckAPIResponseStatusCodes(long status);

// Requests the server list and stores it and the results key in R; the
// error that ends the test (an empty list ends the process).
[[nodiscard]] std::optional<Error> RequestServerList(PlozAppRuntime& R);

}  // namespace ploz
