// Telling the service manager how the service is doing ("READY=1",
// "STATUS=...", "STOPPING=1") through the datagram socket it names in
// NOTIFY_SOCKET.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace ploz {

// Sends one notification datagram (newline-separated assignments) to the
// socket named by NOTIFY_SOCKET: a path, or "@name" for an abstract
// socket. Nothing is sent, and no error given, when the variable is unset:
// the agent was not started by a service manager that listens.
[[nodiscard]] std::optional<Error> NotifyServiceManager(std::string_view state);

}  // namespace ploz
