// The command line: flags, the "daemonmode" and "help" commands, the help
// screens and the two actions that start a test or daemon mode.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/flags.h"

namespace ploz {

struct PlozAppRuntime;
struct UserFlags;

using DaemonEntry = std::function<void(PlozAppRuntime&)>;

// Parses args (program path first) into R's UserFlags and runs what they
// ask for. Returns the exit status: 3 for an unknown help topic, else 0.
// Tests pass their own daemon entry to see it called.
int RunCommandLine(PlozAppRuntime& R, const std::vector<std::string>& args);
int RunCommandLine(PlozAppRuntime& R, const std::vector<std::string>& args,
                   const DaemonEntry& daemonize);

// The 24 user flags, in the order they are shown, bound to flags' fields;
// "debug" stays unbound.
void AddUserFlags(FlagSet& set, UserFlags& flags);

}  // namespace ploz
