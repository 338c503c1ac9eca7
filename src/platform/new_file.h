// Writing a file that must not exist yet, all at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ploz {

// Writes text to path with the given mode, creating missing parent
// directories (0755). The file appears complete or not at all: the text
// goes to a temporary file in the same directory, which is then linked in
// under its name. A path that already exists is left alone and gives
// kExists.
[[nodiscard]] std::optional<Error> WriteNewFile(const std::string& path, std::string_view text,
                                                mode_t mode);

}  // namespace ploz
