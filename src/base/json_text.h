// Reading JSON text that comes from outside (a service reply, a credentials
// file). The text is hostile: its nesting is bounded before any parser
// looks at it, so nothing downstream recurses deeper than kMaxJsonDepth, and
// a failure names the place only (line and column), never the text, which
// may hold a password or a key.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/error.h"

namespace ploz {

// Deeper than any reply or file this program reads (two or three levels).
inline constexpr int kMaxJsonDepth = 64;

// Parses text. Bytes that are not well-formed UTF-8 are replaced by U+FFFD
// first, so one stray Latin-1 byte costs one character, not the reply.
// Errors: "JSON syntax error at line L, column C" or "JSON nested deeper
// than 64 levels at line L, column C".
ErrorOr<nlohmann::json> ParseOutsideJson(std::string_view text);

}  // namespace ploz
