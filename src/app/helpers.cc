#include "app/helpers.h"

#include <nlohmann/json.hpp>

namespace ploz {

std::string JsonQuote(std::string_view text) {
  // Invalid UTF-8 must not abort an upload: replace it instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

}  // namespace ploz
