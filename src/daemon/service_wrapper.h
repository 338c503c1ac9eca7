// Daemon mode entry.
#pragma once

#include <string_view>

namespace ploz {

struct PlozAppRuntime;

// Enters daemon mode, or carries out the service-manager action that the
// "daemon-cmd" flag names, and returns when that is over.
void Daemonize(PlozAppRuntime& R);

// True when text holds a byte below 0x20 or 0x7f: such a user or machine
// name would break the tab-separated login line.
bool HasControlByte(std::string_view text);

}  // namespace ploz
