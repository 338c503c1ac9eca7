// The test servers' request-head parser and chunked-body decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "standin/serving/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  standin::RequestHead h;
  if (!standin::ParseRequestHead(std::string_view(p + 1, size - 1), &h)) {
    if (h.chunked && h.hasLength) abort();
    if (h.path.empty() || h.path[0] != '/') abort();
  }

  // Fed whole or in pieces (piece size from the first byte), a chunked body
  // must come out the same.
  size_t piece = data[0] % 7 + 1;
  standin::ChunkedBody whole, split;
  size_t usedWhole = whole.Feed(p + 1, size - 1);
  size_t usedSplit = 0;
  for (size_t i = 1; i < size && !split.done() && !split.failed(); i += piece) {
    size_t n = std::min(piece, size - i);
    size_t used = split.Feed(p + i, n);
    usedSplit += used;
    if (used < n) break;
  }
  if (whole.done() != split.done() || whole.failed() != split.failed() ||
      whole.dataBytes() != split.dataBytes()) {
    abort();
  }
  if (whole.done() && usedWhole != usedSplit) abort();
  return 0;
}
