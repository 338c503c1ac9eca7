// Holding a test to the one family the user asked for (-ipv4 or -ipv6
// alone): list addresses of the other family are dropped before probing.
#pragma once

namespace ploz {

struct PlozAppRuntime;

// Drops every IP literal of the other family from each server's IpList
// (and Ips), with a test-log line for each; host names stay, since their
// resolution is held to the family. A server left without an address is
// removed with a test-log line: it could not be probed or ranked. Does
// nothing when neither or both families were asked for.
void KeepTestFamily(PlozAppRuntime& R);

}  // namespace ploz
