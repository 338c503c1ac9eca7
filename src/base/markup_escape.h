// Text placed in HTML or XML: the stand-in's results page and the launchd
// property list both carry values that came from outside.
#pragma once

#include <string>
#include <string_view>

namespace ploz {

// Escapes the five characters that could end an element or an attribute.
inline std::string MarkupEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ploz
