#include "base/json_text.h"

#include <string>

#include "base/json_nesting.h"
#include "base/log_escape.h"

namespace ploz {
namespace {

std::string Where(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

ErrorOr<nlohmann::json> ParseOutsideJson(std::string_view raw) {
  const std::string text = ReplaceInvalidUtf8(raw);
  if (size_t at = JsonNestingExceededAt(text, kMaxJsonDepth); at != std::string_view::npos) {
    return Error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels at " +
                 Where(text, at));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1 and points at the last byte read.
    return Error("JSON syntax error at " + Where(text, e.byte == 0 ? 0 : e.byte - 1));
  } catch (const nlohmann::json::exception&) {
    // A number beyond double's range ("1e999") is the one other refusal.
    return Error("JSON number out of range");
  }
}

}  // namespace ploz
