// Reading the service's JSON replies.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace ploz {

// Parses text as a JSON object, with the bounds and repairs of
// ParseOutsideJson. The literal null reads as an object without members;
// anything else that is not an object is an error that names the place of
// the fault, never the text.
ErrorOr<nlohmann::json> ParseJsonObject(std::string_view text);

// The member's value when it is a JSON string.
std::optional<std::string> StringMember(const nlohmann::json& obj, std::string_view name);

}  // namespace ploz
