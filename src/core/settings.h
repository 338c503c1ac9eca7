// Built-in service settings, each overridable from the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ploz {

struct Settings {
  std::string APIBaseURL;      // PLOZ_API_URL
  std::string ResultsBaseURL;  // PLOZ_RESULTS_URL
  std::string ControlAddr;     // PLOZ_CONTROL_ADDR, host:port
  std::string CAFile;          // PLOZ_CA_FILE, extra trusted PEM bundle
  int TestPort = 80;           // PLOZ_TEST_PORT
  // Requests to the service give up when connecting (TLS included) takes
  // longer than this, or when no byte moves for the stall limit; there is no
  // limit on the whole exchange. Tests shorten them.
  int ConnectTimeoutSeconds = 30;  // PLOZ_CONNECT_TIMEOUT
  int StallTimeoutSeconds = 60;    // PLOZ_STALL_TIMEOUT
  // PLOZ_DAEMON_TIME_SCALE as given, checked where it is used: set but
  // empty is a bad value there, unlike unset.
  std::optional<std::string> DaemonTimeScale;
  // PLOZ_AGENT_TEST_OF: set by an agent for the child process that runs one
  // of its tests, to the agent's process id; 0 in every other process.
  int AgentTestOf = 0;
  // PLOZ_SERVICE_ROOT: install and uninstall write into this directory tree
  // instead of the running system (tests); empty for the system itself.
  std::string ServiceRoot;
  // The service's variables set in this environment, as given, in a fixed
  // order: what an installed agent is to keep.
  std::vector<std::pair<std::string, std::string>> ServiceEnvironment;
  std::string DefaultAPIKey;
  std::string ResultsSiteHost;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Built-in values overridden by whatever lookup returns.
Settings LoadSettings(const EnvLookup& lookup);

// The settings of this process, read from the environment once.
const Settings& GetSettings();

}  // namespace ploz
