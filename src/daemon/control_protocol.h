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

class ControlProtocol {
 public:
  // exitProcess ends the agent (status 2 after too many redials); draw
  // spreads the redial waits and the keep-alive phase. Tests pass their own.
  ControlProtocol(PlozAppRuntime& R, Client& client, DaemonTiming timing,
                  std::function<void(int)> exitProcess, UniformDraw draw);

  // Registers "DISCONNECTED" then "CONNECTED" and the keep-alive task on
  // the client; call before the first Connect.
  void Attach();

  void Authenticate(const ConnectionPtr& conn);
  void Reconnect(const ConnectionPtr& lost);
  void ListenForCommands(const ConnectionPtr& conn);
  void CommandHandler(const ConnectionPtr& conn, std::string_view command);
  void KeepConnectionAlive(const ConnectionPtr& conn);
  void DaemonSpeedTest();
  void ShutDownDaemon();

  // The redial counter. Only the two event reactions write it, and the
  // client runs a connection's "DISCONNECTED" reactions only after its
  // "CONNECTED" ones returned, so a reset by an accepted login is always
  // seen by the redial that follows the loss.
  int64_t ReconnectAttempts() const { return reconnectAttempts_.load(); }

 private:
  void StdLog(std::string_view text) const;
  void Status(std::string_view text) const;

  PlozAppRuntime& R_;
  Client& client_;
  const DaemonTiming timing_;
  const std::function<void(int)> exit_;
  const UniformDraw draw_;
  std::atomic<int64_t> reconnectAttempts_{0};
};

}  // namespace ploz
