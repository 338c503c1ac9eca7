// Bytes from the control server shown in a log line: control bytes and
// bytes above 0x7e escaped, the text cut short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ploz {

inline constexpr size_t kLoggedLineBytes = 256;

// "\n", "\t", "\r" and "\\" as such, other bytes outside 0x20..0x7e as
// "\xNN"; beyond max input bytes the rest is replaced by "...".
std::string EscapeForLog(std::string_view bytes, size_t max = kLoggedLineBytes);

}  // namespace ploz
