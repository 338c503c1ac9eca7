#include "core/settings.h"

#include <cstdlib>
#include <string_view>

#include "core/runtime.h"

namespace ploz {

Settings LoadSettings(const EnvLookup& lookup) {
  Settings s;
  s.APIBaseURL = PLOZ_API_BASE_URL;
  s.ResultsBaseURL = PLOZ_RESULTS_BASE_URL;
  s.ControlAddr = std::string(PLOZ_CONTROL_HOST) + ":7735";
  s.DefaultAPIKey = PLOZ_DEFAULT_API_KEY;
  s.ResultsSiteHost = PLOZ_RESULTS_SITE_HOST;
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
