// A bound on JSON nesting, checked before any parser sees the text: the
// parsers recurse per level, and deep nesting is legal JSON that no honest
// peer sends.
#pragma once

#include <cstddef>
#include <string_view>

namespace ploz {

// The offset at which the nesting of [ and { outside strings first goes
// past maxDepth, or npos. Stray closing brackets do not buy extra depth.
inline size_t JsonNestingExceededAt(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace ploz
