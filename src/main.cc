#include <string>
#include <vector>

#include "app/cli.h"
#include "app/steps.h"
#include "core/runtime.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  ploz::ShareOneHeap();
  ploz::PlozAppRuntime& R = ploz::NewRuntime();
  ploz::RegisterSteps(R);
  std::vector<std::string> args(argv, argv + argc);
  int status = ploz::RunCommandLine(R, args);
  // Streams of the last test may still be winding down on other threads;
  // end without running static destructors under them.
  ploz::ExitProcess(status);
}
