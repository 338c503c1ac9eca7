// Response heads read from raw bytes (the upload's look at an early
// answer): however the bytes are cut, the reading is the same, and it never
// claims more than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/http_head.h"

namespace {

bool SameReading(const ploz::HttpHeadReader& a, const ploz::HttpHeadReader& b) {
  return a.status() == b.status() && a.statusText() == b.statusText() &&
         a.complete() == b.complete() && a.coded() == b.coded() && a.bad() == b.bad() &&
         a.interimBytes() == b.interimBytes() && a.MayBeInterim() == b.MayBeInterim() &&
         (a.bad() || a.bytes() == b.bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ploz::HttpHeadReader whole, halves, single;
  whole.Feed(bytes);
  halves.Feed(bytes.substr(0, size / 2));
  halves.Feed(bytes.substr(size / 2));
  for (size_t i = 0; i < size; ++i) single.Feed(bytes.substr(i, 1));
  if (!SameReading(whole, halves) || !SameReading(whole, single)) abort();
  if (whole.bytes() > size || whole.interimBytes() > whole.bytes()) abort();
  if (whole.complete() && whole.bad()) abort();
  return 0;
}
