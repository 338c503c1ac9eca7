// Ending the process, running other programs, and finding our own file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ploz {

// Flushes standard output and error and ends the process at once. Transfer
// streams may still be running on other threads, so no static destructors
// run: a stream must never see a torn-down object.
[[noreturn]] void ExitProcess(int status);

struct CommandOutput {
  int status = -1;     // the exit status, or 128 + the signal that ended it
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH) with argv, no shell in between, and
// waits for it. An error only when it could not be started at all.
[[nodiscard]] ErrorOr<CommandOutput> RunCommand(const std::vector<std::string>& argv);

// The absolute path of the running executable.
[[nodiscard]] ErrorOr<std::string> ExecutablePath();

}  // namespace ploz
