// The secret that signs temporary keys, shared with test servers on other
// hosts so that they can check the keys of uploads.
#pragma once

#include <string>

#include "base/error.h"

namespace standin {

// Reads the secret from path, making it (random, mode 0600) when the file
// is missing: the service's own copy in its state directory.
[[nodiscard]] ploz::ErrorOr<std::string> LoadOrMakeKeySecret(const std::string& path);

// Reads a copy of the secret. Refused when its group or others may read
// it, or when it holds less than 32 hex digits.
[[nodiscard]] ploz::ErrorOr<std::string> ReadKeySecret(const std::string& path);

}  // namespace standin
