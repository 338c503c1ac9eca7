#include "daemon/agent_test_child.h"

#include <unistd.h>

#include <string>

#include "core/auth_file.h"
#include "core/errors.h"
#include "core/runtime.h"
#include "core/trace_log.h"
#include "platform/process.h"

namespace ploz {
TestRunner TestInChild(ServiceLog& log) {
  return [&log](PlozAppRuntime& R) {
    ErrorOr<int> status =
        RunSelf(R.ProcessArgs, {"PLOZ_AGENT_TEST_OF=" + std::to_string(::getpid())});
    if (!status.ok()) {
      log.Error("Cannot start the test: " + status.error().message());
      return true;
    }
    if (status.value() > 1) {
      log.Error("The test process ended with status " + std::to_string(status.value()));
    }
    return status.value() != 0;
  };
}

void RunTestForAgent(PlozAppRuntime& R, int agent) {
  EndWithParent(agent);
  Daemoninit(R);
  R.MODE = "DAEMON";
  if (R.RunningViaSpecialDaemonMode) {
    R.Flags().DaemonMode = true;
    LoadAuthFile(R, R.Flags().AuthFile);
  }
  ExitProgram(RunTestHere(R) ? 1 : 0);
}

}  // namespace ploz
