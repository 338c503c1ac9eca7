// The control server's line parser on arbitrary lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "standin/control/control_line.h"

namespace {

bool Clean(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  standin::ControlLine l = standin::ParseControlLine(line);
  // Names reach logs and the admin listing as they are: a login must only
  // ever carry printable ones, and other kinds none at all.
  if (l.kind == standin::ControlKind::kLogin) {
    if (!Clean(l.user) || !Clean(l.machine)) abort();
  } else if (!l.user.empty() || !l.machine.empty()) {
    abort();
  }
  return 0;
}
