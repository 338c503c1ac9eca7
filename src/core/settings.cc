#include "core/settings.h"

#include <cstdlib>
#include <string_view>

#include "core/builtin_settings.h"
#include "core/runtime.h"

namespace ploz {

Settings LoadSettings(const EnvLookup& lookup) {
  Settings s;
  s.APIBaseURL = builtin::kAPIBaseURL;
  s.ResultsBaseURL = builtin::kResultsBaseURL;
  s.ControlAddr = builtin::kControlHost;
  s.ControlAddr += ":7735";
  s.DefaultAPIKey = builtin::kDefaultAPIKey;
  s.ResultsSiteHost = builtin::kResultsSiteHost;
  auto take = [&](const char* name, std::string& field) {
    if (auto v = lookup(name); v && !v->empty()) field = *v;
  };
  take("PLOZ_API_URL", s.APIBaseURL);
  take("PLOZ_RESULTS_URL", s.ResultsBaseURL);
  take("PLOZ_CONTROL_ADDR", s.ControlAddr);
  take("PLOZ_CA_FILE", s.CAFile);
  std::string port;
  take("PLOZ_TEST_PORT", port);
  if (int64_t p = ParseDecimal(port); p > 0 && p < 65536) s.TestPort = static_cast<int>(p);
  for (auto [name, field] : {std::pair{"PLOZ_CONNECT_TIMEOUT", &s.ConnectTimeoutSeconds},
                             std::pair{"PLOZ_STALL_TIMEOUT", &s.StallTimeoutSeconds}}) {
    std::string text;
    take(name, text);
    if (int64_t v = ParseDecimal(text); v > 0 && v <= 3600) *field = static_cast<int>(v);
  }
  s.DaemonTimeScale = lookup("PLOZ_DAEMON_TIME_SCALE");
  std::string agent;
  take("PLOZ_AGENT_TEST_OF", agent);
  // Process 1 never starts a test; anything that is not a process id is
  // not an agent's either.
  if (int64_t pid = ParseDecimal(agent); pid > 1 && pid <= INT32_MAX) {
    s.AgentTestOf = static_cast<int>(pid);
  }
  take("PLOZ_SERVICE_ROOT", s.ServiceRoot);
  for (const char* name : {"PLOZ_API_URL", "PLOZ_RESULTS_URL", "PLOZ_CONTROL_ADDR", "PLOZ_CA_FILE",
                           "PLOZ_TEST_PORT", "PLOZ_DAEMON_TIME_SCALE"}) {
    if (auto v = lookup(name); v && !v->empty()) s.ServiceEnvironment.emplace_back(name, *v);
  }
  // A configuration that names a service without a trailing slash is the
  // usual form; tolerate one anyway so joined paths do not double it.
  for (std::string* url : {&s.APIBaseURL, &s.ResultsBaseURL}) {
    while (!url->empty() && url->back() == '/') url->pop_back();
  }
  return s;
}

const Settings& GetSettings() {
  static const Settings settings = LoadSettings([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  return settings;
}

}  // namespace ploz
