// The authentication reply, as the client reads it, on arbitrary bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/auth.h"
#include "base/log_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  ploz::ErrorOr<ploz::AuthReply> got = ploz::ParseAuthReply(body);
  if (!got.ok()) {
    // A refusal names a place, never a piece of the body.
    if (!got.error().message().starts_with("JSON ") &&
        !got.error().message().starts_with("cannot read a JSON")) {
      abort();
    }
    return 0;
  }
  // What is shown of the service's message carries no control byte.
  if (got.value().errormsg) {
    for (unsigned char c : ploz::EscapeOutsideText(*got.value().errormsg)) {
      if (c < 0x20 || c == 0x7f) abort();
    }
  }
  return 0;
}
