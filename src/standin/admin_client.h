// "ploz-standin admin ...": talks to a running stand-in's admin interface.
#pragma once

#include <string>
#include <vector>

namespace standin {

// args after "admin": --state-dir DIR, then "agents" or "start MACHINE".
// Prints the answer on *out; returns the exit status.
int RunAdminCommand(const std::vector<std::string>& args, std::string* out);

}  // namespace standin
