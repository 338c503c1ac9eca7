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
#include "standin/control/control_events.h"
#include "standin/control/control_server.h"
#include "standin/fleet/agent_ledger.h"
#include "standin/fleet/scheduler.h"
#include "standin/service/options.h"
#include "standin/serving/request_log.h"
#include "standin/serving/tls_identity.h"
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

  // Reads the API's certificate and key again (SIGHUP). Connections keep
  // the certificate they began with; new ones get the new. On an error the
  // old stays in use.
  [[nodiscard]] std::optional<ploz::Error> ReloadCertificate();
  // The file the API's certificate comes from.
  std::string certificateFile() const { return tls_.certPath(); }

  // The client settings: PLOZ_API_URL, PLOZ_RESULTS_URL, PLOZ_CONTROL_ADDR,
  // PLOZ_CA_FILE (only for the generated certificate: one of the
  // operator's own is trusted as the operator arranged), PLOZ_TEST_PORT;
  // only the last with --role test-servers.
  std::vector<std::pair<std::string, std::string>> ClientSettings() const;
  const Options& options() const { return options_; }
  int testPort() const { return tests_ ? tests_->port() : 0; }
  int controlPort() const { return control_ ? control_->port() : 0; }
  int adminPort() const { return admin_ ? admin_->port() : 0; }
  ControlServer& control() { return *control_; }
  Scheduler& scheduler() { return *scheduler_; }

 private:
  [[nodiscard]] std::optional<ploz::Error> StartTestServersOnly();
  // The test servers a server list names now: every address of this host,
  // and those of other hosts that answered lately.
  std::vector<TestServerSpec> ListedServers() const;
  // The control server's news of its agents, for the ledger.
  class LedgerEvents final : public ControlEvents {
   public:
    explicit LedgerEvents(AgentLedger* ledger) : ledger_(ledger) {}
    // Set before the control server starts.
    void SetScheduler(Scheduler* scheduler) { scheduler_ = scheduler; }
    void AgentLoggedIn(uint64_t connection, std::string_view account, std::string_view machine,
                       std::string_view peer) override {
      ledger_->LoggedIn(connection, account, machine, peer);
      if (scheduler_) {
        scheduler_->LoggedIn(std::string(machine), std::string(account), std::string(peer));
      }
    }
    void AgentLeft(uint64_t connection) override {
      std::optional<std::string> machine = ledger_->Left(connection);
      if (scheduler_ && machine) scheduler_->Left(*machine);
    }
    void TestStartSent(uint64_t connection) override { ledger_->StartSent(connection); }

   private:
    AgentLedger* const ledger_;
    Scheduler* scheduler_ = nullptr;
  };

  Options options_;
  RequestLog log_;
  Store store_;
  AgentLedger ledger_;
  LedgerEvents ledgerEvents_{&ledger_};
  std::unique_ptr<Scheduler> scheduler_;  // stopped before the control server it sends through
  std::unique_ptr<Credentials> credentials_;
  TlsIdentity tls_;  // the API's; outlives api_
  std::unique_ptr<TestServers> tests_;
  std::set<std::string> remote_;  // test-server addresses of other hosts
  std::unique_ptr<ServerWatch> watch_;
  std::unique_ptr<ApiServer> api_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<AdminServer> admin_;

  // Hashes every configured account into the store; with none, turns on the
  // built-in one and says so in *notices. No password is kept in the clear.
  [[nodiscard]] std::optional<ploz::Error> LoadAccounts(std::vector<std::string>* notices);
};

// Writes NAME=value lines to path through a temporary file and a rename, so
// that a reader never sees half of it.
[[nodiscard]] std::optional<ploz::Error> WriteEnvFile(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace standin
