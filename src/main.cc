#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/steps.h"
#include "core/errors.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "platform/standard_descriptors.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: see OpenClosedStandardDescriptors.
  if (std::optional<ploz::Error> err = ploz::OpenClosedStandardDescriptors()) {
    // Nothing else is open yet, so descriptor 2 is either the caller's
    // standard error or closed, never one of ours.
    std::fprintf(stderr, "plozcli: %s\n", err->message().c_str());
    ploz::ExitProgram(1);
  }
  ploz::ShareOneHeap();
  ploz::PlozAppRuntime& R = ploz::NewRuntime();
  ploz::RegisterSteps(R);
  std::vector<std::string> args(argv, argv + argc);
  int status = ploz::RunCommandLine(R, args);
  // Streams of the last test may still be winding down on other threads;
  // end without running static destructors under them.
  ploz::ExitProgram(status);
}
