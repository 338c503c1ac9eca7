#include "daemon/test_process.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/auth_file.h"
#include "core/runtime.h"
#include "core/trace_log.h"
#include "platform/process.h"

namespace ploz {
namespace {

constexpr char kAgentVariable[] = "PLOZ_AGENT_TEST_OF";

}  // namespace

TestRunner TestInChild(ServiceLog& log) {
  return [&log](PlozAppRuntime& R) {
    ErrorOr<int> status =
        RunSelf(R.ProcessArgs, {std::string(kAgentVariable) + "=" + std::to_string(::getpid())});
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

int AgentOfThisTest() {
  const char* value = std::getenv(kAgentVariable);
  if (!value) return 0;
  const std::string_view text = value;
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) return 0;
  return pid;
}

void RunTestForAgent(PlozAppRuntime& R, int agent) {
  EndWithParent(agent);
  Daemoninit(R);
  R.MODE = "DAEMON";
  if (R.RunningViaSpecialDaemonMode) {
    R.Flags().DaemonMode = true;
    LoadAuthFile(R, R.Flags().AuthFile);
  }
  ExitProcess(RunTestHere(R) ? 1 : 0);
}

}  // namespace ploz
