#include "core/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ploz {
namespace {

Settings With(const std::map<std::string, std::string>& env) {
  return LoadSettings([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(SettingsTest, NumbersOutsideTheirRangeKeepTheBuiltInValue) {
  const Settings builtIn = With({});
  struct Case {
    const char* name;
    const char* value;
    int port, connect, stall;  // 0: the built-in value
  } cases[] = {
      {"PLOZ_TEST_PORT", "8080", 8080, 0, 0},
      {"PLOZ_TEST_PORT", "+81", 81, 0, 0},
      {"PLOZ_TEST_PORT", "65535", 65535, 0, 0},
      {"PLOZ_TEST_PORT", "65536", 0, 0, 0},
      {"PLOZ_TEST_PORT", "0", 0, 0, 0},
      {"PLOZ_TEST_PORT", " 81", 0, 0, 0},
      {"PLOZ_CONNECT_TIMEOUT", "3600", 0, 3600, 0},
      {"PLOZ_CONNECT_TIMEOUT", "3601", 0, 0, 0},
      {"PLOZ_STALL_TIMEOUT", "5", 0, 0, 5},
      {"PLOZ_STALL_TIMEOUT", "-5", 0, 0, 0},
      {"PLOZ_STALL_TIMEOUT", "five", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Settings s = With({{c.name, c.value}});
    EXPECT_EQ(s.TestPort, c.port ? c.port : builtIn.TestPort) << c.name << "=" << c.value;
    EXPECT_EQ(s.ConnectTimeoutSeconds, c.connect ? c.connect : builtIn.ConnectTimeoutSeconds)
        << c.name << "=" << c.value;
    EXPECT_EQ(s.StallTimeoutSeconds, c.stall ? c.stall : builtIn.StallTimeoutSeconds)
        << c.name << "=" << c.value;
  }
}

TEST(SettingsTest, AddressesAreTakenAndLoseTrailingSlashes) {
  const Settings s = With({{"PLOZ_API_URL", "https://api.test/v1//"},
                           {"PLOZ_RESULTS_URL", "http://r.test"},
                           {"PLOZ_CONTROL_ADDR", "[::1]:7000"},
                           {"PLOZ_CA_FILE", ""}});
  EXPECT_EQ(s.APIBaseURL, "https://api.test/v1");
  EXPECT_EQ(s.ResultsBaseURL, "http://r.test");
  EXPECT_EQ(s.ControlAddr, "[::1]:7000");
  EXPECT_EQ(s.CAFile, With({}).CAFile);  // empty is as unset
}

// The daemon's time scale is checked where it is used, and there "set but
// empty" is a bad value while unset means 1: the difference must survive.
TEST(SettingsTest, DaemonTimeScaleKeepsSetButEmptyApartFromUnset) {
  struct Case {
    std::optional<std::string> given;
  } cases[] = {{std::nullopt}, {""}, {"100"}, {" 7"}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.given) env["PLOZ_DAEMON_TIME_SCALE"] = *c.given;
    EXPECT_EQ(With(env).DaemonTimeScale, c.given) << c.given.value_or("(unset)");
  }
}

// Only a process id names the agent a test child runs for: anything else
// leaves the process an ordinary one, never a test child of process 1.
TEST(SettingsTest, OnlyAProcessIdAboveOneNamesAnAgent) {
  struct Case {
    const char* value;
    int agent;
  } cases[] = {
      {"", 0},           {"4242", 4242}, {"1", 0},
      {"0", 0},          {"-5", 0},      {"42x", 0},
      {" 42", 0},        {"abc", 0},     {"2147483647", 2147483647},
      {"2147483648", 0},
  };
  EXPECT_EQ(With({}).AgentTestOf, 0);
  for (const Case& c : cases) {
    EXPECT_EQ(With({{"PLOZ_AGENT_TEST_OF", c.value}}).AgentTestOf, c.agent) << c.value;
  }
}

// An installed agent keeps the service's variables as they were given to
// install, the trailing slash of a URL included, and nothing else: not the
// install-time root, not an empty value, not the time limits.
TEST(SettingsTest, TheServiceEnvironmentIsWhatWasGivenOfTheServiceVariables) {
  const Settings s = With({{"PLOZ_SERVICE_ROOT", "/tmp/root"},
                           {"PLOZ_API_URL", "https://[2001:db8::1]:8443/api/"},
                           {"PLOZ_CA_FILE", ""},
                           {"PLOZ_CONNECT_TIMEOUT", "5"},
                           {"PLOZ_DAEMON_TIME_SCALE", "1000"},
                           {"PLOZ_TEST_PORT", "99999"}});
  EXPECT_EQ(s.ServiceRoot, "/tmp/root");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PLOZ_API_URL", "https://[2001:db8::1]:8443/api/"},
      {"PLOZ_TEST_PORT", "99999"},
      {"PLOZ_DAEMON_TIME_SCALE", "1000"}};
  EXPECT_EQ(s.ServiceEnvironment, env);
  EXPECT_EQ(With({}).ServiceRoot, "");
  EXPECT_TRUE(With({}).ServiceEnvironment.empty());
}

}  // namespace
}  // namespace ploz
