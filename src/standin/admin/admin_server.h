// The operator's interface: list the connected agents, start a test on one,
// set schedules.
// HTTPS on 127.0.0.1 only, every request carrying the token kept in the state
// directory ("Authorization: Bearer <token>").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "standin/control/control_server.h"
#include "standin/fleet/scheduler.h"
#include "standin/serving/request_log.h"
#include "standin/serving/tls_identity.h"

namespace httplib {
class SSLServer;
}

namespace standin {

// Files in the state directory.
std::string AdminTokenPath(const std::string& stateDir);  // the token, mode 0600
std::string AdminUrlPath(const std::string& stateDir);    // https://127.0.0.1:<port>

class AdminServer {
 public:
  // Starts go through the scheduler, which keeps a test server for each.
  AdminServer(ControlServer* control, Scheduler* scheduler, RequestLog* log);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Reads or creates the token, listens, and writes the address file.
  [[nodiscard]] std::optional<ploz::Error> Start(const std::string& stateDir, int port);
  void Stop();
  int port() const { return port_; }

 private:
  ControlServer* const control_;
  Scheduler* const scheduler_;
  RequestLog* const log_;
  std::string token_;
  TlsIdentity tls_;  // before server_, which uses it to its end
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace standin
