#include "daemon/service_wrapper.h"

#include <string>

#include "core/auth_file.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/trace_log.h"
#include "daemon/agent_test_child.h"
#include "daemon/client.h"
#include "daemon/control_protocol.h"
#include "daemon/service_log.h"
#include "daemon/service_manager.h"
#include "platform/journal_stream.h"
#include "platform/service_notify.h"
#include "platform/stop_signal.h"

namespace ploz {
namespace {

[[noreturn]] void UsageAndExit() {
  ExitProgram(2, {"I need at least 2 arguments to start daemon mode:", "1st arg - daemonmode",
                  "2nd arg - authfile location", "3rd arg - machine name [OPTIONAL]",
                  "4th arg - comment [OPTIONAL]"});
}

// Runs the agent until SIGINT or SIGTERM; the process then ends at once,
// taking the connection and any running test with it.
[[noreturn]] void RunAgent(PlozAppRuntime& R) {
  const UserFlags& flags = R.Flags();
  if (HasControlByte(flags.WebUsername) || HasControlByte(flags.MachineName)) {
    ExitProgram(2, {"The user name and the machine name must not contain control characters."});
  }
  std::optional<int64_t> scale = ParseTimeScale(GetSettings().DaemonTimeScale);
  if (!scale) {
    ExitProgram(2, {"PLOZ_DAEMON_TIME_SCALE must be a whole number from 1 to 1000."});
  }
  BlockStopSignals();

  // Lives until the process ends: the agent's tasks use them to the last.
  auto* serviceLog = new ConsoleServiceLog(StderrIsJournal() ? ConsoleServiceLog::Form::kJournal
                                                             : ConsoleServiceLog::Form::kTerminal);
  auto* clock = new SteadyClock();
  serviceLog->Info(RunsInteractively() ? "Running in terminal." : "Running under service manager.");
  serviceLog->Info("I'm running " + ServiceSystemName() + ".");
  // The service manager learns that the agent is up at once: the first dial
  // may wait for hours, and the state of the link goes out as STATUS=.
  auto status = [serviceLog](std::string_view text) {
    if (auto err = NotifyServiceManager("STATUS=" + std::string(text))) {
      serviceLog->Warning("Cannot notify the service manager: " + err->message());
    }
  };
  if (auto err = NotifyServiceManager("READY=1\nSTATUS=Dialling the control server")) {
    serviceLog->Warning("Cannot notify the service manager: " + err->message());
  }
  DaemonLogs logs{[](std::string_view t) { StdLog(t); }, serviceLog, status};
  serviceLog->Info("Starting client for username = " + flags.WebUsername);
  auto* client = new Client(GetSettings().ControlAddr, *clock, logs);
  auto* protocol = new ControlProtocol(
      R, *client, DaemonTiming{*scale}, [](int status) { ExitProgram(status); },
      SystemUniformDraw(), TestInChild(*serviceLog));
  protocol->Attach();
  if (auto err = StartDetached([client] { client->Run(); })) {
    // No agent without its connection; the service manager sees it fail.
    serviceLog->Error("Cannot start the agent: " + err->message());
    ExitProgram(1);
  }

  WaitForStopSignal();
  serviceLog->Info("I'm Stopping!");
  (void)NotifyServiceManager("STOPPING=1");
  ExitProgram(0);
}

void ServiceRunner(PlozAppRuntime& R) {
  const std::string command = R.Flags().DaemonAdditionalFlag;
  if (R.ProcessArgs.size() < 3) UsageAndExit();
  if (R.RunningViaSpecialDaemonMode) {
    // The command line put the positional credentials file, machine name
    // and comment in place.
    if (R.Flags().AuthFile.empty()) UsageAndExit();
    R.Flags().DaemonMode = true;
    // Every failure ends the process with status 2 inside.
    LoadAuthFile(R, R.Flags().AuthFile);
    Daemoninit(R);
    R.MODE = "DAEMON";
  }
  if (!command.empty()) {
    ErrorOr<ServiceSetup> setup = MakeServiceSetup(
        R, GetSettings(), command, [](std::string_view warning) { DefaultLog(warning); });
    std::optional<Error> err =
        setup.ok() ? PerformServiceAction(command, setup.value()) : setup.error();
    if (!err) return;
    DefaultLog(R"(Valid actions: ["start" "stop" "restart" "install" "uninstall"])");
    DefaultLog("Failed to " + command + " " + std::string(kServiceDisplayName) + ": " +
               err->message());
    ExitProgram(1);
  }
  RunAgent(R);
}

}  // namespace

bool HasControlByte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void Daemonize(PlozAppRuntime& R) {
  if (int agent = GetSettings().AgentTestOf) RunTestForAgent(R, agent);
  Daemoninit(R);
  R.MODE = "DAEMON";
  StdLog("Starting daemon mode");
  ServiceRunner(R);
}

}  // namespace ploz
