// Standard input, output and error that are open, whatever the parent left.
#pragma once

#include <optional>

#include "base/error.h"

namespace ploz {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, and
// leaves the open ones alone. Call it first thing: a descriptor the
// program opens later (the control connection) would otherwise take a
// closed slot, and log lines or test output written to that slot would go
// down the connection.
[[nodiscard]] std::optional<Error> OpenClosedStandardDescriptors();

}  // namespace ploz
