#include "daemon/service_wrapper.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/auth_file.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/trace_log.h"
#include "daemon/client.h"
#include "daemon/control_protocol.h"
#include "daemon/service_log.h"
#include "daemon/service_manager.h"
#include "daemon/test_process.h"
#include "platform/journal_stream.h"
#include "platform/process.h"
#include "platform/service_notify.h"
#include "platform/stop_signal.h"

namespace ploz {
namespace {

void PrintOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void UsageAndExit() {
  PrintOut(
      "I need at least 2 arguments to start daemon mode:\n"
      "1st arg - daemonmode\n"
      "2nd arg - authfile location\n"
      "3rd arg - machine name [OPTIONAL]\n"
      "4th arg - comment [OPTIONAL]\n");
  ExitProcess(2);
}

std::optional<std::string_view> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// Runs the agent until SIGINT or SIGTERM; the process then ends at once,
// taking the connection and any running test with it.
[[noreturn]] void RunAgent(PlozAppRuntime& R) {
  const UserFlags& flags = R.Flags();
  if (HasControlByte(flags.WebUsername) || HasControlByte(flags.MachineName)) {
    PrintOut("The user name and the machine name must not contain control characters.\n");
    ExitProcess(2);
  }
  std::optional<int64_t> scale = ParseTimeScale(Env("PLOZ_DAEMON_TIME_SCALE"));
  if (!scale) {
    PrintOut("PLOZ_DAEMON_TIME_SCALE must be a whole number from 1 to 1000.\n");
    ExitProcess(2);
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
  auto* protocol = new ControlProtocol(R, *client, DaemonTiming{*scale},
                                       [](int status) { ExitProcess(status); },
                                       SystemUniformDraw(), TestInChild(*serviceLog));
  protocol->Attach();
  std::thread([client] { client->Connect(); }).detach();

  WaitForStopSignal();
  serviceLog->Info("I'm Stopping!");
  (void)NotifyServiceManager("STOPPING=1");
  ExitProcess(0);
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
    ErrorOr<ServiceSetup> setup =
        MakeServiceSetup(R, command, [](std::string_view warning) { DefaultLog(warning); });
    std::optional<Error> err =
        setup.ok() ? PerformServiceAction(command, setup.value()) : setup.error();
    if (!err) return;
    DefaultLog(R"(Valid actions: ["start" "stop" "restart" "install" "uninstall"])");
    DefaultLog("Failed to " + command + " " + std::string(kServiceDisplayName) + ": " +
               err->message());
    ExitProcess(1);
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
  if (int agent = AgentOfThisTest()) RunTestForAgent(R, agent);
  Daemoninit(R);
  R.MODE = "DAEMON";
  StdLog("Starting daemon mode");
  ServiceRunner(R);
}

}  // namespace ploz
