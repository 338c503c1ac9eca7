// The results endpoint's envelope check on arbitrary bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "standin/api/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  standin::EnvelopeCheck c =
      standin::CheckEnvelope(body, [](const std::string& k) { return k.size() % 2 == 0; });
  // A passed check always hands on an object document and the key it checked.
  if (c.error.empty() && (!c.envelope.document.is_object() || c.envelope.key.size() % 2 != 0)) {
    abort();
  }
  return 0;
}
