// System call failures as errors, made where errno is still fresh.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ploz {

// The error for errno value err after the call named by context ("write",
// "read"): "<context>: <system text>", with a code where a caller branches
// on it. A would-block result is the hot path of every non-blocking socket,
// so it carries its code and an empty text and costs no allocation.
Error PosixError(std::string_view context, int err);

}  // namespace ploz
