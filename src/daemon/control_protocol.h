// The agent's side of the control protocol: login after every dial, "ping"
// and "start", the "Pong" keep-alive, the silence check, the redials with
// growing waits, and the test that "start" runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "daemon/client.h"
#include "daemon/timing.h"

namespace ploz {

struct PlozAppRuntime;

// Runs one test with R's settings and steps: true when it ended with a
// fatal error.
using TestRunner = std::function<bool(PlozAppRuntime& R)>;

// The test in this process: opens R's test log, then runs every step in
// order (a fatal error in one skips the rest).
bool RunTestHere(PlozAppRuntime& R);

class ControlProtocol {
 public:
  // exitProcess ends the agent (status 2 after too many redials); draw
  // spreads the redial waits and the keep-alive phase; runTest runs each
  // test that "start" asks for. Tests pass their own.
  ControlProtocol(PlozAppRuntime& R, Client& client, DaemonTiming timing,
                  std::function<void(int)> exitProcess, UniformDraw draw,
                  TestRunner runTest = RunTestHere);

  // Registers "DISCONNECTED" then "CONNECTED" and the keep-alive task on
  // the client; call before its Run.
  void Attach();

  void Authenticate(const ConnectionPtr& conn);
  // After a loss or a failed dial: tells the client when to dial next, or
  // ends the agent once the redials ran out.
  void Reconnect(const ConnectionPtr& lost);
  void ListenForCommands(const ConnectionPtr& conn);
  void CommandHandler(const ConnectionPtr& conn, std::string_view command);
  void KeepConnectionAlive(const ConnectionPtr& conn);
  void DaemonSpeedTest();
  void ShutDownDaemon();

  // The redial counter. Only the two event reactions write it, and the
  // client runs both on its dial loop, a connection's "DISCONNECTED"
  // reactions after its "CONNECTED" ones returned, so a reset by an
  // accepted login is always seen by the redial that follows the loss.
  int64_t ReconnectAttempts() const { return reconnectAttempts_.load(); }

 private:
  void StdLog(std::string_view text) const;
  void Status(std::string_view text) const;

  PlozAppRuntime& R_;
  Client& client_;
  const DaemonTiming timing_;
  const std::function<void(int)> exit_;
  const UniformDraw draw_;
  const TestRunner runTest_;
  std::atomic<int64_t> reconnectAttempts_{0};
};

}  // namespace ploz
