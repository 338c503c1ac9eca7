// Command-line settings of the stand-in service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace standin {

// One test server: an id, a location text and one or more IPv4 addresses.
struct TestServerSpec {
  int64_t id = 0;
  std::string location;
  std::vector<std::string> addresses;
};

struct Account {
  std::string name;
  std::string password;
};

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
  std::vector<Account> users;        // always holds demo/demo first
  std::vector<TestServerSpec> servers;
  bool startOnLogin = false;  // send "start" to every agent right after its login
};

// The names accepted by --fail.
const std::vector<std::string>& FailureSwitchNames();

// Fills *out from the arguments (without the program name); the error is
// shown to the operator above the usage text.
[[nodiscard]] std::optional<ploz::Error> ParseOptions(const std::vector<std::string>& args,
                                                      Options* out);

// The usage text.
std::string Usage();

// True when a is an older version than b; versions are dot-separated numbers
// (a part that is not a number compares as 0).
bool VersionOlder(const std::string& a, const std::string& b);

// Whether text is an IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& text);

// Whether text is an IPv4 or IPv6 literal of one unicast host: not a
// wildcard, multicast or broadcast address, no zone, no prefix length.
bool IsUnicastAddress(const std::string& text);

// An IPv6 literal in its shortest form ("2001:DB8:0::1" -> "2001:db8::1");
// anything else as given.
std::string CanonicalAddress(const std::string& text);

// The address as a URL host: IPv6 literals in brackets.
std::string UrlHost(const std::string& address);

}  // namespace standin
