/*
 * Turns raw bytes into printable text that stays on one log line. The cut comes first and counts
 * input bytes, so the result can reach four times max plus the three dots.
 */
#include "daemon/log_escape.h"

namespace ploz {

std::string EscapeForLog(std::string_view bytes, size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const std::string_view shown = bytes.substr(0, max);
  // Unsigned, so that 0xff is 255 and both kHex indexes stay within 0 to 15.
  for (unsigned char c : shown) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c > 0x7e) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

}  // namespace ploz
