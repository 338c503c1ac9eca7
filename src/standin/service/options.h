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
  // The address the API/results server and the control server bind, an
  // IPv4 or IPv6 literal; the admin interface stays on loopback.
  std::string listenAddress = "127.0.0.1";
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
};

// The names accepted by --fail.
const std::vector<std::string>& FailureSwitchNames();

// Fills *out from the arguments (without the program name); the error is
// shown to the operator above the usage text.
[[nodiscard]] std::optional<ploz::Error> ParseOptions(const std::vector<std::string>& args,
                                                      Options* out);

// The usage text.
std::string Usage();

}  // namespace standin
