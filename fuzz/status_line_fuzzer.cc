// Reply status lines (test servers' upload replies, the API's replies) as a
// header callback receives them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<ploz::StatusLine> got = ploz::ParseStatusLine(line);
  if (got.has_value() != line.starts_with("HTTP/")) abort();
  if (got && (got->status < 0 || got->status > 999)) abort();
  if (got && got->text.size() > line.size()) abort();
  return 0;
}
