// The whole stand-in: every endpoint, started and stopped together.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "standin/access/credentials.h"
#include "standin/admin/admin_server.h"
#include "standin/api/api_server.h"
#include "standin/control/control_server.h"
#include "standin/service/options.h"
#include "standin/serving/request_log.h"
#include "standin/store/store.h"
#include "standin/testservers/server_watch.h"
#include "standin/testservers/speed_server.h"

namespace standin {

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Creates the state directory, certificates and database, starts every
  // endpoint and then writes the env file, if one was asked for. Lines for
  // the operator (such as a port fallback) are appended to *notices.
  [[nodiscard]] std::optional<ploz::Error> Start(std::vector<std::string>* notices);
  void Stop();

  // The client settings: PLOZ_API_URL, PLOZ_RESULTS_URL, PLOZ_CONTROL_ADDR,
  // PLOZ_CA_FILE, PLOZ_TEST_PORT; only the last with --role test-servers.
  std::vector<std::pair<std::string, std::string>> ClientSettings() const;
  const Options& options() const { return options_; }
  int testPort() const { return tests_ ? tests_->port() : 0; }
  int controlPort() const { return control_ ? control_->port() : 0; }
  int adminPort() const { return admin_ ? admin_->port() : 0; }
  ControlServer& control() { return *control_; }

 private:
  [[nodiscard]] std::optional<ploz::Error> StartTestServersOnly();
  // The test servers a server list names now: every address of this host,
  // and those of other hosts that answered lately.
  std::vector<TestServerSpec> ListedServers() const;

  Options options_;
  RequestLog log_;
  Store store_;
  std::unique_ptr<Credentials> credentials_;
  std::unique_ptr<TestServers> tests_;
  std::set<std::string> remote_;  // test-server addresses of other hosts
  std::unique_ptr<ServerWatch> watch_;
  std::unique_ptr<ApiServer> api_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<AdminServer> admin_;
};

// Writes NAME=value lines to path through a temporary file and a rename, so
// that a reader never sees half of it.
[[nodiscard]] std::optional<ploz::Error> WriteEnvFile(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace standin
