// The agent's side of the control protocol: login after every dial, "ping"
// and "start", the "Pong" keep-alive, the silence check, the redials with
// growing waits, and the test that "start" runs.
#pragma once

#include <functional>
#include <string_view>

#include "daemon/client.h"
#include "daemon/timing.h"

namespace ploz {

struct PlozAppRuntime;

class ControlProtocol {
 public:
  // exitProcess ends the agent (status 2 after too many redials); tests
  // pass their own.
  ControlProtocol(PlozAppRuntime& R, Client& client, DaemonTiming timing,
                  std::function<void(int)> exitProcess);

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

 private:
  void StdLog(std::string_view text) const;
  void Status(std::string_view text) const;

  PlozAppRuntime& R_;
  Client& client_;
  const DaemonTiming timing_;
  const std::function<void(int)> exit_;
};

}  // namespace ploz
