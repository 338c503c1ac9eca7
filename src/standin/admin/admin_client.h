// "ploz-standin admin ...": talks to a running stand-in's admin interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// args after "admin": --state-dir DIR, then "agents", "start MACHINE",
// "drop MACHINE", "send MACHINE TEXT", "send MACHINE --bytes N" or
// "listen on|off".
// Prints the answer on *out; returns the exit status.
int RunAdminCommand(const std::vector<std::string>& args, std::string* out);

// TEXT of "send": \n \t \r \0 \\ and \xNN; nothing for a bad escape.
std::optional<std::string> DecodeCEscapes(std::string_view text);

}  // namespace standin
