// The server-list reply, as the client reads it and shows it in the trace.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  ploz::ServerListReply reply = ploz::ParseServerListReply(body);
  for (const ploz::APIServer& s : reply.servers) {
    // Every address kept is one a request can be aimed at, nothing more.
    if (s.IpList.empty()) abort();
    for (const std::string& a : s.IpList) {
      if (!ploz::IsServerAddress(a)) abort();
    }
  }
  std::string shown = ploz::MaskedReplyForTrace(body);
  // The results key never reaches the trace unmasked.
  if (!reply.key.empty() && reply.key != "****" && reply.key.size() > 3 &&
      shown.find(reply.key) != std::string::npos) {
    abort();
  }
  return 0;
}
