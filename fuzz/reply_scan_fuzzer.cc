// The upload reply's confirmation scan over raw bytes: the first byte gives
// the confirmation's length, the next bytes are the confirmation and the
// rest is the reply body. However the body is cut, the scan finds the
// confirmation exactly where the whole body holds it, and never holds as
// much as the confirmation between pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "throughput/reply_scan.h"

namespace {

// Feeds body in pieces of at most step bytes; whether the confirmation was
// found, checking the bound on what is held after each piece.
bool Scan(std::string_view want, std::string_view body, size_t step) {
  std::string tail;
  for (size_t at = 0; at < body.size(); at += step) {
    if (ploz::ScanForConfirmation(want, body.substr(at, step), &tail)) return true;
    if (tail.size() >= want.size()) abort();
  }
  return body.empty() && ploz::ScanForConfirmation(want, body, &tail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t n = std::min<size_t>(data[0] % 48, bytes.size());
  const std::string_view want = bytes.substr(0, n);
  const std::string_view body = bytes.substr(n);
  const bool there = body.find(want) != std::string_view::npos;
  for (size_t step : {body.size() + 1, body.size() / 2 + 1, size_t{7}, size_t{1}}) {
    if (Scan(want, body, step) != there) abort();
  }
  return 0;
}
