#include "base/log_escape.h"

namespace ploz {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// The length of the well-formed UTF-8 sequence at the start of s (1 to 4),
// or 0 when it starts with an ill-formed one. *skip is then the length of
// the maximal ill-formed subpart (at least 1).
size_t Utf8Length(std::string_view s, size_t* skip) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  *skip = 1;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xbf;
    if (b(i) < min || b(i) > max) return 0;
    *skip = i + 1;
  }
  return n;
}

// Both protocol-line forms: with named, "\n", "\t", "\r" and "\\" keep
// their C names, otherwise they are written in hex as well.
std::string EscapeLine(std::string_view bytes, size_t max, bool named) {
  std::string out;
  const std::string_view shown = bytes.substr(0, max);
  for (unsigned char c : shown) {
    const char* name = nullptr;
    switch (c) {
      case '\n':
        name = "\\n";
        break;
      case '\t':
        name = "\\t";
        break;
      case '\r':
        name = "\\r";
        break;
      case '\\':
        name = "\\\\";
        break;
      default:
        break;
    }
    if (named && name != nullptr) {
      out += name;
    } else if (c < 0x20 || c > 0x7e || c == '\\') {
      AppendHex(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

}  // namespace

std::string EscapeForLog(std::string_view bytes, size_t max) {
  return EscapeLine(bytes, max, true);
}

std::string EscapeEveryByte(std::string_view bytes, size_t max) {
  return EscapeLine(bytes, max, false);
}

std::string EscapeOutsideText(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t skip = 1;
    const size_t n = Utf8Length(text, &skip);
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (n == 1) {
      if ((c < 0x20 || c == 0x7f) && keep.find(static_cast<char>(c)) == std::string_view::npos) {
        AppendHex(out, c);
      } else {
        out += static_cast<char>(c);
      }
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
      // U+0080..U+009F: the C1 controls, CSI (U+009B) and OSC (U+009D) among them.
      AppendHex(out, c);
      AppendHex(out, static_cast<unsigned char>(text[1]));
    } else if (n > 1) {
      out.append(text.substr(0, n));
    } else {
      for (size_t i = 0; i < skip; ++i) AppendHex(out, static_cast<unsigned char>(text[i]));
      text.remove_prefix(skip);
      continue;
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t skip = 1;
    const size_t n = Utf8Length(text, &skip);
    if (n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    } else {
      out += "\xef\xbf\xbd";
      text.remove_prefix(skip);
    }
  }
  return out;
}

}  // namespace ploz
