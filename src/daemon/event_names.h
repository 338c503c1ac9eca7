// The control connection's event names. Reactions are registered and run
// by name, and every name is checked against this table when the program
// is compiled, so a misspelt one fails to build instead of never running.
#pragma once

#include <array>
#include <string_view>

#include "core/names.h"

namespace ploz {

struct DaemonEventTable {
  static constexpr std::array<std::string_view, 2> kNames = {"CONNECTED", "DISCONNECTED"};
};
using DaemonEvent = KnownName<DaemonEventTable>;

}  // namespace ploz
