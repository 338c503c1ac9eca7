#include "daemon/control_protocol.h"

#include <algorithm>
#include <cstdio>

#include "base/log_escape.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "platform/memory_release.h"

namespace ploz {

ControlProtocol::ControlProtocol(PlozAppRuntime& R, Client& client, DaemonTiming timing,
                                 std::function<void(int)> exitProcess, UniformDraw draw,
                                 TestRunner runTest)
    : R_(R),
      client_(client),
      timing_(timing),
      exit_(std::move(exitProcess)),
      draw_(std::move(draw)),
      runTest_(std::move(runTest)) {}

bool RunTestHere(PlozAppRuntime& R) {
  LogInit(R);
  R.FatalError = false;
  for (StepName step : StepNames()) Run(R, step);
  return R.FatalError;
}

void ControlProtocol::Attach() {
  client_.RegisterEventHandler({"DISCONNECTED", [this](const ConnectionPtr& c) { Reconnect(c); }});
  client_.RegisterEventHandler({"CONNECTED", [this](const ConnectionPtr& c) { Authenticate(c); }});
  client_.SetKeepAlive([this](const ConnectionPtr& c) { KeepConnectionAlive(c); });
}

void ControlProtocol::Authenticate(const ConnectionPtr& conn) {
  StdLog("Performing authentication...");
  client_.logs().service->Info("Authenticating...");
  const UserFlags& flags = R_.Flags();
  client_.Send(conn, "login\t" + flags.WebUsername + "\t" + flags.MachineName);
  ErrorOr<std::string> answer = client_.Recv(conn);
  StdLog("Received auth response from server");
  // Another answer or none: the silence check ends this connection later.
  if (!answer.ok() || answer.value() != "ok") return;
  StdLog("Server responded with an ok");
  Status("Logged in as " + R_.Flags().MachineName);
  reconnectAttempts_ = 0;
  if (auto err = client_.Spawn([this, conn] { ListenForCommands(conn); })) {
    // As after any other answer: the silence check ends this connection.
    StdLog("Error :" + err->message());
  }
}

void ControlProtocol::ListenForCommands(const ConnectionPtr& conn) {
  StdLog("Authentication complete, listening for commands.");
  client_.logs().service->Info("Auth complete listening for commands");
  while (conn->live()) {
    std::optional<std::string> line = client_.Take(conn);
    if (!line) break;
    StdLog("Received something");
    if (line->empty()) continue;
    const std::string shown = "Command received = " + EscapeForLog(*line);
    StdLog(shown);
    client_.logs().service->Info(shown);
    CommandHandler(conn, Client::Clean(*line));
  }
}

void ControlProtocol::CommandHandler(const ConnectionPtr& conn, std::string_view command) {
  if (command == "ping") {
    StdLog("Ping received, sending reply");
    client_.SetLastRecvTime(client_.clock().Now());
    client_.Send(conn, "pong");
  } else if (command == "start") {
    StdLog("Received start test command");
    bool idle = false;
    if (!R_.runningTest.compare_exchange_strong(idle, true)) {
      StdLog("Test already running");
      client_.logs().service->Warning("Test already running");
      return;
    }
    client_.logs().service->Info("Received a command to start new test");
    if (auto err = client_.Spawn([this] { DaemonSpeedTest(); })) {
      // No test runs; the next start command may.
      R_.runningTest.store(false);
      client_.logs().service->Warning("Cannot start the test: " + err->message());
    }
  }
}

void ControlProtocol::KeepConnectionAlive(const ConnectionPtr& conn) {
  const Clock::Duration period = timing_.Seconds(InternalKeepAliveSeconds);
  // The first tick at a random point of the first period: agents that
  // dialled together do not send their keep-alives together ever after.
  Clock::TimePoint tick = conn->since() + KeepAlivePhase(period, draw_());
  for (;;) {
    if (!conn->SleepUntil(tick) || !conn->live()) return;
    if (!conn->greeted()) {
      // A tick may now come before the login was answered; that wait has
      // its own limit, and the silence is judged once the answer is in.
      tick += period;
      continue;
    }
    // Checked before the "Pong" is queued, so that a writer stuck on a
    // stalled socket cannot hold the check back.
    std::optional<Clock::TimePoint> last = client_.LastRecvTime();
    bool silent =
        !last || timing_.WholeSeconds(client_.clock().Now() - *last) > DisconnectionTimeout;
    if (silent) {
      client_.logs().service->Info("Disconnection timeout expired");
      client_.Disconnect(conn);
      return;
    }
    tick += period;
    client_.Send(conn, "Pong", tick);
  }
}

void ControlProtocol::Reconnect(const ConnectionPtr&) {
  StdLog("Reconnecting...");
  const int64_t attempts = reconnectAttempts_.load();
  if (attempts >= kReconnectLimit) {
    StdLog("Too many failed reconnection attempts. Exiting...");
    ShutDownDaemon();
    return;
  }
  const int64_t wait = RedialScheduleSeconds(attempts);
  StdLog("Will wait for " + std::to_string(wait) +
         " second(s). Attempts = " + std::to_string(attempts));
  // The scheduled wait, counted from the start of the last dial, and at
  // least a second from now, both stretched by one draw between 0.5 and
  // 1.5: a fleet that lost its server at one instant spreads its redials
  // over each wait instead of dialling all at once, and the mean wait is
  // the schedule's.
  const double u = draw_();
  const Clock::TimePoint due =
      std::max(client_.LastConnectTime() + SpreadWait(timing_.Seconds(wait), u),
               client_.clock().Now() + SpreadWait(timing_.Seconds(1), u));
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f",
                std::chrono::duration<double>(due - client_.clock().Now()) /
                    std::chrono::duration<double>(timing_.Seconds(1)));
  Status("Control connection lost; redialling in " + std::string(shown) + " s");
  // The client's dial loop waits and dials; this redial is counted now.
  reconnectAttempts_ = attempts + 1;
  client_.RedialAt(due);
}

void ControlProtocol::DaemonSpeedTest() {
  ServiceLog& log = *client_.logs().service;
  log.Info("Start DaemonSpeedTest()");
  Status("Running a test");
  const bool failed = runTest_(R_);
  R_.FatalError = failed;
  if (failed) {
    const char* text =
        "Test failed with a FATAL error.Re-issue the start command to run another test.";
    StdLog(text);
    log.Error(text);
    // The buffer-bloat probe ends on "done"; a test stopped early never got there.
    if (!R_.IsCurrentlyDoing("done")) R_.SetCurrentlyDoing("done");
  }
  Status(failed ? "The last test failed" : "The last test finished");
  // The test's buffers and connections are gone by now (its streams end
  // within 100 ms of their stop, well before the upload of the result);
  // what a test run here used goes back to the system instead of staying
  // resident for the hours until the next test.
  ReleaseFreeMemory();
  R_.runningTest = false;
  log.Info("End DaemonSpeedTest()");
}

void ControlProtocol::ShutDownDaemon() {
  exit_(2);
}

void ControlProtocol::Status(std::string_view text) const {
  if (client_.logs().status) client_.logs().status(text);
}

void ControlProtocol::StdLog(std::string_view text) const {
  if (client_.logs().std) client_.logs().std(text);
}

}  // namespace ploz
