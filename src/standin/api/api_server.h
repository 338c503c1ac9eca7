// The HTTPS side of the service: measurement API and results endpoint.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "standin/access/credentials.h"
#include "standin/api/server_list_entry.h"
#include "standin/fleet/agent_ledger.h"
#include "standin/fleet/agent_schedule.h"
#include "standin/serving/request_log.h"
#include "standin/serving/tls_identity.h"
#include "standin/store/store.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace standin {

struct ApiConfig {
  std::map<std::string, std::string> fail;
  std::string minVersion;
  std::vector<TestServerSpec> servers;
  int testPort = 80;  // where a redirect to plain http points
  // IPv4 or IPv6 literals, each bound on the one port.
  std::vector<std::string> listenAddresses = {"127.0.0.1"};
  std::string host = "127.0.0.1";  // how URLs name the service: a literal or a DNS name
  // When set, the servers a server list names (those that answer), in
  // place of servers.
  std::function<std::vector<TestServerSpec>()> listedServers;
  bool metricsAuth = false;  // /metrics only with basic authentication
  // The scheduler's: the test server kept for an agent's started test,
  // which its server list then offers alone; every agent's schedule and the
  // scheduled starts' counts. Unset: no scheduler.
  std::function<std::optional<int64_t>(const std::string& machine)> reservedServer = nullptr;
  std::function<std::vector<AgentSchedule>()> schedules = nullptr;
  std::function<ScheduleCounts()> scheduleCounts = nullptr;
};

class ApiServer {
 public:
  // ledger ties results to the agents whose tests they are.
  ApiServer(ApiConfig config, Credentials* credentials, Store* store, AgentLedger* ledger,
            RequestLog* log);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Listens on every configured address at port (0: one free port for
  // all), each handshake with the certificate tls holds then; tls outlives
  // the server.
  [[nodiscard]] std::optional<ploz::Error> Start(TlsIdentity* tls, int port);
  void Stop();
  int port() const { return port_; }
  std::string apiBase() const;      // https://<address>:<port>/speedtest/1.0
  std::string resultsBase() const;  // https://<address>:<port>/speedtest

 private:
  // One server per listen address, all at port (0: one free port for all).
  [[nodiscard]] std::optional<ploz::Error> ListenAll(TlsIdentity* tls, int port);
  // The results base under the name the request came by, when that is one
  // of the service's own (a listen address or the host name), so that a
  // client of either family gets an address it can reach; else resultsBase().
  std::string ResultsBaseFor(const httplib::Request& req) const;

  void Routes(httplib::SSLServer& s);
  std::string Fail(const char* name) const;
  std::string Fail(const std::string& name) const { return Fail(name.c_str()); }
  // The servers a server list names now (config_.listedServers, or else
  // config_.servers).
  std::vector<TestServerSpec> ListedServers() const;
  // The hostile switches shared by the three endpoints ("auth", "servers",
  // "results"): a stall before the head, a redirect, an oversized body.
  // True when the reply has been made.
  bool Hostile(const std::string& endpoint, const httplib::Request& req,
               httplib::Response& res) const;

  const ApiConfig config_;
  Credentials* const credentials_;
  Store* const store_;
  AgentLedger* const ledger_;
  RequestLog* const log_;
  std::vector<std::unique_ptr<httplib::SSLServer>> servers_;  // one per address
  std::vector<std::thread> threads_;
  int port_ = 0;
};

}  // namespace standin
