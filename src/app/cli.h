// The command line: flags, the "daemonmode" and "help" commands, the help
// screens and the two actions that start a test or daemon mode.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/flags.h"

namespace ploz {

struct PlozAppRuntime;
struct UserFlags;

using DaemonEntry = std::function<void(PlozAppRuntime&)>;

// Parses args (program path first) into R's UserFlags and runs what they
// ask for. Returns the exit status: 2 for a usage error (the parser's words
// on standard error, "Incorrect Usage." and the help on standard output),
// 3 for an unknown help topic, else 0. Tests pass their own daemon entry to
// see it called.
int RunCommandLine(PlozAppRuntime& R, const std::vector<std::string>& args);
int RunCommandLine(PlozAppRuntime& R, const std::vector<std::string>& args,
                   const DaemonEntry& daemonize);

// The 24 user flags, in the order they are shown, bound to flags' fields;
// "debug" stays unbound.
void AddUserFlags(FlagSet& set, UserFlags& flags);

// Values that would make a test measure nothing, or drop its result, told
// before any request: a stream count or time limit that is not a decimal
// integer ("-totalstreams X" means not given), an output form other than
// "default", "json" and "csv", and a direction that would run with no
// stream. An agent runs both directions whatever the only-flags say.
// The error names the flag and the value, in the parser's words.
[[nodiscard]] std::optional<Error> CheckTestValues(const UserFlags& flags, bool agent);

}  // namespace ploz
