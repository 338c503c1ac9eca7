/*
 * Reads outside text as a JSON object and picks string members from it; faults come back as an
 * error or nullopt.
 */
#include "api/json_reply.h"

#include "base/json_text.h"

namespace ploz {

ErrorOr<nlohmann::json> ParseJsonObject(std::string_view text) {
  ErrorOr<nlohmann::json> read = ParseOutsideJson(text);
  if (!read.ok()) return read.error();
  nlohmann::json parsed = std::move(read).value();
  if (parsed.is_null()) parsed = nlohmann::json::object();
  if (!parsed.is_object()) {
    return Error(std::string("cannot read a JSON ") + parsed.type_name() + " as an object");
  }
  return parsed;
}

std::optional<std::string> StringMember(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  // A missing member and one of another type look the same to the caller.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace ploz
