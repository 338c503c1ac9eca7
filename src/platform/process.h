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

// Runs the running program's own file again with argv (argv[0] included)
// and the environment plus extraEnvironment ("NAME=value" each), standard
// input from /dev/null and output where ours goes, and waits for it: its
// exit status, or 128 + the signal that ended it. An error only when it
// could not be started or waited for.
[[nodiscard]] ErrorOr<int> RunSelf(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& extraEnvironment);

// Makes the kernel end this process (SIGKILL) when the thread of the
// process parent that started it ends; ends it at once if parent is
// already gone. For a child that must not outlive its parent.
void EndWithParent(int parent);

// Makes every thread allocate from one shared heap. By default the C
// library gives each thread that allocates a heap of its own (up to eight
// per core), and what a thread frees stays in its heap, resident, for that
// thread alone: each stream thread of a test kept some 190 KB that way, and
// a full run peaked 0.5 MB higher.
// The streams allocate little once their bodies move, so the shared lock
// costs nothing measurable. Call before the first thread starts.
void ShareOneHeap();

// The absolute path of the running executable.
[[nodiscard]] ErrorOr<std::string> ExecutablePath();

}  // namespace ploz
