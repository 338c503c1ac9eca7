// The server-list reply, as the client reads it and shows it in the trace.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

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
  // The trace shows either the size of an unreadable body or a JSON object
  // whose "key" member, when there is one, is masked.
  if (shown.starts_with("(reply of ")) return 0;
  nlohmann::json j = nlohmann::json::parse(shown, nullptr, false);
  if (!j.is_object()) abort();
  if (j.contains("key") && j["key"] != "****") abort();
  return 0;
}
