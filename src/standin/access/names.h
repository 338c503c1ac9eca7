// Names of accounts and machines as agents give them at login.
#pragma once

#include <cstddef>
#include <string_view>

namespace standin {

// The longest name a login line can carry.
constexpr size_t kMaxNameBytes = 4096;

// A name that can be shown and logged as it is: not empty, no control
// bytes, no longer than a line.
inline bool IsShowableName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameBytes) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace standin
