// Command-line settings of the stand-in service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "standin/access/credentials.h"
#include "standin/api/server_list_entry.h"
#include "standin/control/agent_network.h"

namespace standin {

struct Options {
  std::string stateDir;
  std::string envFile;
  int apiPort = 0;
  int testPort = 80;
  int controlPort = 7735;
  int adminPort = 0;
  // The addresses the API/results server and the control server bind, IPv4
  // or IPv6 literals (0.0.0.0 and :: too); the admin interface stays on
  // loopback.
  std::vector<std::string> listenAddresses = {"127.0.0.1"};
  // Failure switches by name ("auth_status" -> "401"); only known names.
  std::map<std::string, std::string> fail;
  uint64_t paceDownloadBps = 0;  // bits per second per connection, 0 = unpaced
  uint64_t paceUploadBps = 0;
  std::map<std::string, int> probeDelayMs;  // test-server address -> delay
  // One body outlasts any test: each new body is a new connection, which
  // starts slow again, and on a long round trip its ramp costs seconds of
  // the line's rate.
  uint64_t downloadSize = 1ull << 40;
  int pingPeriodSeconds = 60;
  int tempKeyTtlSeconds = 3600;
  std::string minVersion;
  std::vector<std::string> apiKeys;  // always holds the default key first
  std::vector<Account> users;        // from --user; see usersFile
  std::vector<TestServerSpec> servers;
  bool startOnLogin = false;  // send "start" to every agent right after its login
  // The API's certificate chain and key (PEM) in place of the generated
  // ones; both or neither. SIGHUP reads them again.
  std::string certFile;
  std::string keyFile;
  // Accounts, one name:password a line. With neither this nor --user, the
  // built-in account demo/demo is on.
  std::string usersFile;
  // --agent-network: where agents may log in from, for every account or
  // one account (USER=CIDR).
  AgentNetworks agentNetworks;

  // Fleet operations.
  bool metricsAuth = false;  // /metrics only with an account's basic credentials
  // Most tests at once on one test server that the scheduler starts.
  int testsPerServer = 1;
  // PLOZ_STANDIN_TIME_SCALE: divides the schedules' intervals (tests and
  // benches only); read from the environment, not the command line.
  int64_t timeScale = 1;

  // Where the service runs and how clients name it.
  enum class Role { kService, kTestServers };
  Role role = Role::kService;  // kTestServers: test servers only, no state
  // The DNS name clients reach the service by: in the certificate and the
  // client settings. Empty: the settings name the first listen address.
  std::string hostname;
  // How often the test servers of other hosts are probed, and how long one
  // may stay silent before it leaves the server list.
  int watchPeriodSeconds = 10;
  int watchTimeoutSeconds = 30;
  // The secret that signs temporary keys, so that test servers on other
  // hosts can check upload keys; with kTestServers, read from keySecretFile.
  std::string keySecretFile;
};

// The host that clients are told to reach: the hostname, or else the first
// listen address that is not a wildcard.
std::string ServiceHost(const Options& o);

// The names accepted by --fail.
const std::vector<std::string>& FailureSwitchNames();

// Fills *out from the arguments (without the program name); the error is
// shown to the operator above the usage text.
[[nodiscard]] std::optional<ploz::Error> ParseOptions(const std::vector<std::string>& args,
                                                      Options* out);

// Takes what the environment sets into *out: PLOZ_STANDIN_TIME_SCALE.
[[nodiscard]] std::optional<ploz::Error> ReadEnvironment(Options* out);

// The usage text.
std::string Usage();

}  // namespace standin
