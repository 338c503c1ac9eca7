/*
 * Turns the command line and one environment variable into an Options value, or into the first
 * error met. A loop over the arguments checks values as they come and stores them in a local
 * Options; checks that need several options together run after the loop, so flags may be given in
 * any order. The caller's struct is replaced whole at the very end, which leaves it untouched when
 * parsing fails. For the same reason ReadEnvironment has to run after ParseOptions: the
 * replacement would put an earlier time scale back to 1.
 */
#include "standin/service/options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <sstream>

#include "standin/fleet/schedule_slots.h"
#include "standin/serving/address.h"

namespace standin {
namespace {

// Accepts decimal digits and nothing else. std::from_chars takes no leading blank or sign for an
// unsigned type, so "-1" and "+5" fail, and a number beyond 64 bits comes back as an error code
// instead of wrapping.
bool ParseUint(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Without the end check, "80x" would pass as 80, because from_chars stops quietly at the first
  // character that is not a digit.
  return ec == std::errc() && end == text.data() + text.size();
}

// Writes *out only once the value is known to fit, so a refused port leaves the old setting. 0
// passes; the usage text gives it the meaning "any free port".
bool ParsePort(const std::string& text, int* out) {
  uint64_t v = 0;
  if (!ParseUint(text, &v) || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

bool IsStatusSwitch(const std::string& name) {
  // The length test comes first because size() - 7 would wrap around on a shorter name and make
  // compare throw. "auth_status" has 11 characters, so the comparison starts at index 4; a bare
  // "_status" does not count.
  return name.size() > 7 && name.compare(name.size() - 7, 7, "_status") == 0;
}

// Reading with >> skips runs of blanks, so no empty word is produced, and a text of blanks alone
// gives an empty list, which the --server branch relies on to notice missing addresses.
std::vector<std::string> SplitSpaces(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Used when no --server is given. The second entry has two addresses, so that a server with
// several is covered by default too. These entries pass through the same address check as those
// from the command line.
std::vector<TestServerSpec> DefaultServers() {
  return {{1001, "Stand-in A", {"127.0.0.2"}},
          {1002, "Stand-in B", {"127.0.0.3", "127.0.0.4"}},
          {1003, "Stand-in C", {"127.0.0.5"}}};
}

// "CIDR" for every account, or "USER=CIDR" for one.
std::optional<ploz::Error> AddAgentNetwork(const std::string& value, AgentNetworks* nets) {
  // Only the first '=' separates the account from the network. With none, the whole value is the
  // network and the user stays empty, which selects the list for every account.
  const size_t eq = value.find('=');
  const std::string user = eq == std::string::npos ? "" : value.substr(0, eq);
  const std::string cidr = eq == std::string::npos ? value : value.substr(eq + 1);
  std::optional<AgentNetwork> n = ParseAgentNetwork(cidr);
  if (!n || (eq != std::string::npos && user.empty())) {
    return ploz::Error("--agent-network needs CIDR or USER=CIDR (host bits clear): " + value);
  }
  (user.empty() ? nets->everyAccount : nets->byAccount[user]).push_back(*n);
  return std::nullopt;
}

}  // namespace

std::string ServiceHost(const Options& o) {
  if (!o.hostname.empty()) return o.hostname;
  for (const std::string& a : o.listenAddresses) {
    if (!IsWildcardAddress(a)) return a;
  }
  return "";
}

// ParseOptions refuses a --fail name that is not in this list, so a new switch has to be added
// here before it can be used. A name ending in "_status" also brings in the check for a number
// from 100 to 599.
const std::vector<std::string>& FailureSwitchNames() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const std::vector<std::string> names = {
      "auth_status", "auth_body", "servers_status", "servers_body", "min_version", "upload_status",
      "upload_reply", "download_status", "download_close_mid_body", "probe_status",
      "results_status", "results_body", "control_silent", "control_login_reply",
      "control_ping_first",
      // Hostile service: stalls, redirects, oversized or odd replies.
      "auth_stall", "servers_stall", "results_stall", "auth_redirect", "servers_redirect",
      "results_redirect", "auth_huge", "servers_huge", "results_huge", "servers_nesting",
      "servers_address_suffix", "texts_escape", "upload_refuse_status"};
  return names;
}

// The defaults quoted here are plain text, not taken from the Options initialisers, so a changed
// default has to be edited in both places. For instance, 1099511627776 is the 1ull << 40 of
// downloadSize.
std::string Usage() {
  return "usage: ploz-standin --state-dir DIR [--env-file FILE] [options]\n"
         "       ploz-standin --role test-servers --server SPEC... --key-file FILE [options]\n"
         "       ploz-standin admin --state-dir DIR agents | start MACHINE | drop MACHINE\n"
         "                       | send MACHINE TEXT | send MACHINE --bytes N | listen on|off\n"
         "                       | schedule MACHINE|--all SECONDS [--slip FRACTION]\n"
         "                       | schedule MACHINE|--all off\n"
         "options:\n"
         "  --api-port N          HTTPS API and results port (0 = any free port; default 0)\n"
         "  --test-port N         test-server HTTP port (default 80; 0 = any free port)\n"
         "  --control-port N      control server port (default 7735; 0 = any free port)\n"
         "  --admin-port N        admin interface port on 127.0.0.1 (default 0)\n"
         "  --listen ADDR         IPv4 or IPv6 address of the API, results and control\n"
         "                        servers (repeatable; 0.0.0.0 and :: for all of a family;\n"
         "                        default 127.0.0.1)\n"
         "  --hostname NAME       DNS name of the service in its certificate and the client\n"
         "                        settings (default: the first --listen)\n"
         "  --fail NAME=VALUE     failure switch (repeatable)\n"
         "  --pace-download BPS   pace each download connection to BPS bits/s\n"
         "  --pace-upload BPS     read each upload at BPS bits/s\n"
         "  --probe-delay ADDR=MS delay /front/0k answers of one address (repeatable)\n"
         "  --download-size BYTES body size of /front/k (default 1099511627776)\n"
         "  --ping-period SECONDS control-server ping period (default 60; 0 = never)\n"
         "  --key-ttl SECONDS     lifetime of temporary keys (default 3600)\n"
         "  --min-version V       410 on the server list for clients older than V\n"
         "  --api-key KEY         accept another API key (repeatable)\n"
         "  --user NAME:PASSWORD  an account (repeatable; seen in ps: for tests and demos)\n"
         "  --users-file FILE     accounts, one NAME:PASSWORD a line (mode 0600 or 0400)\n"
         "  --cert FILE           the API's certificate chain (PEM) instead of the generated\n"
         "  --key FILE            its private key (PEM); SIGHUP reads both again\n"
         "  --server 'ID;LOCATION;ADDR [ADDR...]'  replace the default test servers (repeatable)\n"
         "  --start-on-login      send \"start\" to every agent right after its login\n"
         "  --agent-network [USER=]CIDR  agents (of USER) log in only from CIDR (repeatable)\n"
         "  --metrics-auth        /metrics only with an account's user name and password\n"
         "  --tests-per-server N  most scheduled or admin-started tests at once on one test\n"
         "                        server; the others wait their turn (default 1)\n"
         "  --watch-period SECONDS  how often test servers of other hosts are probed (default 10)\n"
         "  --watch-timeout SECONDS how long one may stay silent and listed (default 30)\n"
         "  --role test-servers   run only the test servers of --server, on this host\n"
         "  --key-file FILE       with --role test-servers: the service's\n"
         "                        STATE-DIR/testservers.key, to check upload keys\n";
}

std::optional<ploz::Error> ReadEnvironment(Options* out) {
  const char* scale = std::getenv("PLOZ_STANDIN_TIME_SCALE");
  // An unset variable is passed on as no value, while one set to an empty string is passed as an
  // empty text, so ParseTimeScale can tell the two apart. On an error *out is not touched.
  ploz::ErrorOr<int64_t> timeScale =
      ParseTimeScale(scale ? std::optional<std::string_view>(scale) : std::nullopt);
  if (!timeScale.ok()) return timeScale.error();
  out->timeScale = timeScale.value();
  return std::nullopt;
}

// Later flags meet earlier ones in three ways: a single-valued setting is overwritten, so the last
// one counts; lists such as users and servers grow in the order given; and a repeated --listen
// address is an error.
std::optional<ploz::Error> ParseOptions(const std::vector<std::string>& args, Options* out) {
  Options o;
  o.apiKeys = {"90817263"};
  // Kept apart from o.servers so that the code after the loop can tell whether --server was given
  // at all, both for the test-servers role and for choosing the defaults.
  std::vector<TestServerSpec> servers;
  // A flag that takes a value must be in this set or in one of the two smaller ones below, besides
  // having its branch in the loop. Left out, "--flag=value" would be refused as unknown and
  // "--flag value" would leave the value to be read as a flag of its own.
  const std::set<std::string> flagsWithValue = {
      "--state-dir",    "--env-file",      "--api-port",      "--test-port",
      "--control-port", "--admin-port",    "--fail",          "--pace-download",
      "--pace-upload",  "--probe-delay",   "--download-size", "--ping-period",
      "--key-ttl",      "--min-version",   "--api-key",       "--user",
      "--server",       "--listen",        "--hostname",      "--role",
      "--watch-period", "--watch-timeout", "--key-file",      "--tests-per-server"};
  // What only the central service has; a test-server host refuses them.
  const std::set<std::string> serviceOnly = {
      "--state-dir",      "--env-file",     "--api-port",
      "--control-port",   "--admin-port",   "--ping-period",
      "--key-ttl",        "--min-version",  "--api-key",
      "--user",           "--listen",       "--hostname",
      "--start-on-login", "--watch-period", "--watch-timeout",
      "--cert",           "--key",          "--users-file",
      "--agent-network",  "--metrics-auth", "--tests-per-server"};
  // Holds flag names without their values, whichever way they were written, for the check against
  // serviceOnly after the loop.
  std::set<std::string> given;
  bool listenGiven = false;
  // Where certificates and accounts come from.
  const std::set<std::string> fileFlags = {"--cert", "--key", "--users-file"};
  // Where agents may log in from.
  const std::set<std::string> loginFlagsWithValue = {"--agent-network"};
  auto takesValue = [&](const std::string& f) {
    return flagsWithValue.count(f) + fileFlags.count(f) + loginFlagsWithValue.count(f) > 0;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    auto eq = flag.find('=');
    // Splits at the first '=' only, so "--agent-network=lab=2001:db8::/32" gives the value
    // "lab=2001:db8::/32". A switch without a value, such as --start-on-login, is refused when
    // written with '='.
    if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      if (!takesValue(flag)) return ploz::Error("unknown option " + flag);
    } else if (takesValue(flag)) {
      if (i + 1 >= args.size()) return ploz::Error("option " + flag + " needs a value");
      // The next argument is taken whatever it looks like, and the increment keeps the loop from
      // reading it as a flag. "--ping-period -1" therefore reaches the number check instead of
      // being reported as an unknown option.
      value = args[++i];
    }
    given.insert(flag);
    uint64_t n = 0;
    if (flag == "--state-dir") {
      o.stateDir = value;
    } else if (flag == "--env-file") {
      o.envFile = value;
    } else if (flag == "--api-port" || flag == "--test-port" || flag == "--control-port" ||
               flag == "--admin-port") {
      int* port = flag == "--api-port"       ? &o.apiPort
                  : flag == "--test-port"    ? &o.testPort
                  : flag == "--control-port" ? &o.controlPort
                                             : &o.adminPort;
      if (!ParsePort(value, port)) return ploz::Error("bad port for " + flag + ": " + value);
    } else if (flag == "--fail") {
      auto e = value.find('=');
      if (e == std::string::npos) return ploz::Error("--fail needs NAME=VALUE: " + value);
      std::string name = value.substr(0, e), v = value.substr(e + 1);
      const auto& names = FailureSwitchNames();
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        return ploz::Error("unknown failure switch " + name);
      }
      // The text is parsed only to check its range; the switch is stored as the string that was
      // given. Switches with other endings take any text, blanks included.
      if (IsStatusSwitch(name) && (!ParseUint(v, &n) || n < 100 || n > 599)) {
        return ploz::Error("bad status for " + name + ": " + v);
      }
      o.fail[name] = v;
    } else if (flag == "--pace-download" || flag == "--pace-upload") {
      // In Options a rate of 0 stands for unpaced, so it is refused as an explicit value; leaving
      // the flag out gives that behaviour.
      if (!ParseUint(value, &n) || n == 0)
        return ploz::Error("bad rate for " + flag + ": " + value);
      (flag == "--pace-download" ? o.paceDownloadBps : o.paceUploadBps) = n;
    } else if (flag == "--probe-delay") {
      auto e = value.find('=');
      // The limit of 600000 ms is ten minutes, which also keeps the cast to int below in range.
      // Whether the address is acceptable is checked after the loop.
      if (e == std::string::npos || !ParseUint(value.substr(e + 1), &n) || n > 600000) {
        return ploz::Error("--probe-delay needs ADDR=MS: " + value);
      }
      o.probeDelayMs[value.substr(0, e)] = static_cast<int>(n);
    } else if (flag == "--download-size") {
      if (!ParseUint(value, &n) || n == 0)
        return ploz::Error("bad size for --download-size: " + value);
      o.downloadSize = n;
    } else if (flag == "--ping-period" || flag == "--key-ttl") {
      // A ping period of 0 means never ping.
      const uint64_t least = flag == "--ping-period" ? 0 : 1;
      // The upper limit is one year, 31536000 seconds, which fits the int fields. The lower one
      // differs by flag: "--key-ttl 0" fails where "--ping-period 0" passes.
      if (!ParseUint(value, &n) || n < least || n > 86400 * 365) {
        return ploz::Error("bad number of seconds for " + flag + ": " + value);
      }
      (flag == "--ping-period" ? o.pingPeriodSeconds : o.tempKeyTtlSeconds) = static_cast<int>(n);
    } else if (flag == "--min-version") {
      o.minVersion = value;
    } else if (flag == "--api-key") {
      if (value.empty()) return ploz::Error("--api-key needs a key");
      // Added behind the built-in key, which stays accepted.
      o.apiKeys.push_back(value);
    } else if (flag == "--user") {
      auto c = value.find(':');
      // The first colon ends the name, so a password may contain colons: "ann:pa:ss" is the user
      // ann with the password "pa:ss". The message leaves out the value, unlike most others here,
      // because it may hold a password.
      if (c == std::string::npos || c == 0) return ploz::Error("--user needs NAME:PASSWORD");
      o.users.push_back({value.substr(0, c), value.substr(c + 1)});
    } else if (flag == "--server") {
      std::vector<std::string> f;
      std::istringstream in(value);
      for (std::string p; std::getline(in, p, ';');) f.push_back(p);
      TestServerSpec s;
      // "1;X" gives two fields and is refused, and so is "1;X;", because getline yields no empty
      // field after a final separator.
      if (f.size() != 3 || !ParseUint(f[0], &n))
        return ploz::Error("--server needs 'ID;LOCATION;ADDR...'");
      s.id = static_cast<int64_t>(n);
      s.location = f[1];
      s.addresses = SplitSpaces(f[2]);
      // Reached when the third field is there but holds only blanks, as in "7;Lab; ".
      if (s.addresses.empty()) return ploz::Error("--server needs at least one address");
      servers.push_back(s);
    } else if (flag == "--listen") {
      if (!IsUnicastAddress(value) && !IsWildcardAddress(value)) {
        return ploz::Error("--listen needs one IPv4 or IPv6 unicast address, or 0.0.0.0 or ::: " +
                           value);
      }
      if (!listenGiven) o.listenAddresses.clear();
      listenGiven = true;
      // Brought to one spelling before the comparison, so that "::1" and "0:0::1" are recognised
      // as the same address. The overlap check after the loop also depends on the list having no
      // duplicates.
      const std::string a = CanonicalAddress(value);
      if (std::find(o.listenAddresses.begin(), o.listenAddresses.end(), a) !=
          o.listenAddresses.end()) {
        return ploz::Error("--listen " + a + " is given twice");
      }
      o.listenAddresses.push_back(a);
    } else if (flag == "--hostname") {
      if (!IsDnsName(value)) return ploz::Error("--hostname needs a DNS name: " + value);
      o.hostname = value;
    } else if (flag == "--role") {
      if (value != "service" && value != "test-servers") {
        return ploz::Error("--role needs service or test-servers: " + value);
      }
      o.role = value == "service" ? Options::Role::kService : Options::Role::kTestServers;
    } else if (flag == "--watch-period" || flag == "--watch-timeout") {
      if (!ParseUint(value, &n) || n < 1 || n > 3600) {
        return ploz::Error("bad number of seconds for " + flag + ": " + value);
      }
      (flag == "--watch-period" ? o.watchPeriodSeconds : o.watchTimeoutSeconds) =
          static_cast<int>(n);
    } else if (flag == "--tests-per-server") {
      if (!ParseUint(value, &n) || n < 1 || n > 1000) {
        return ploz::Error("--tests-per-server needs a whole number from 1 to 1000: " + value);
      }
      o.testsPerServer = static_cast<int>(n);
    } else if (flag == "--key-file") {
      // An empty name would look like a missing flag to the checks after the loop, which test
      // keySecretFile for being empty. The same holds for the files in the next branch.
      if (value.empty()) return ploz::Error("--key-file needs a file");
      o.keySecretFile = value;
    } else if (flag == "--cert" || flag == "--key" || flag == "--users-file") {
      if (value.empty()) return ploz::Error(flag + " needs a file");
      (flag == "--cert" ? o.certFile : flag == "--key" ? o.keyFile : o.usersFile) = value;
    } else if (flag == "--agent-network") {
      // Adds to the local copy, so networks accepted before a later error never reach the caller.
      if (std::optional<ploz::Error> e = AddAgentNetwork(value, &o.agentNetworks)) return e;
    } else if (flag == "--start-on-login") {
      o.startOnLogin = true;
    } else if (flag == "--metrics-auth") {
      o.metricsAuth = true;
    } else {
      return ploz::Error("unknown option " + flag);
    }
  }
  if (o.role == Options::Role::kTestServers) {
    // The set is sorted, so with several refused flags the error names the first in alphabetical
    // order, not the first on the command line: --listen is reported before --user.
    for (const std::string& f : given) {
      if (serviceOnly.count(f)) return ploz::Error(f + " has no use with --role test-servers");
    }
    // Looks at the flags given, not at o.servers, so the default servers cannot stand in for a
    // missing --server in this role.
    if (servers.empty()) return ploz::Error("--role test-servers needs --server");
    if (o.keySecretFile.empty()) return ploz::Error("--role test-servers needs --key-file");
  } else {
    if (o.stateDir.empty()) return ploz::Error("--state-dir is required");
    if (!o.keySecretFile.empty()) return ploz::Error("--key-file is for --role test-servers");
  }
  for (const std::string& a : o.listenAddresses) {
    if (!IsWildcardAddress(a)) continue;
    // The wildcard already holds the port on every address of its family.
    const bool v6 = a.find(':') != std::string::npos;
    for (const std::string& b : o.listenAddresses) {
      if (b != a && (b.find(':') != std::string::npos) == v6) {
        return ploz::Error("--listen " + a + " already covers " + b);
      }
    }
  }
  // Indexing the first address below is valid because the list is never empty here: it starts with
  // the default, and the branch that clears it either adds an address or returns an error.
  if (o.role == Options::Role::kService && ServiceHost(o).empty()) {
    return ploz::Error("--listen " + o.listenAddresses[0] +
                       " names no address clients can reach: give --hostname too");
  }
  // The two emptiness tests differ exactly when one file is given without the other.
  if (o.certFile.empty() != o.keyFile.empty()) {
    return ploz::Error("--cert and --key go together");
  }
  // Any --server replaces the whole default list. The address check comes after this choice, so it
  // covers both sources.
  o.servers = servers.empty() ? DefaultServers() : servers;
  for (const auto& s : o.servers) {
    for (const auto& a : s.addresses) {
      if (!IsUnicastAddress(a))
        return ploz::Error("test-server address is not a unicast IP address: " + a);
    }
  }
  for (const auto& [addr, ms] : o.probeDelayMs) {
    if (!IsLoopbackAddress(addr))
      return ploz::Error("--probe-delay address is not in 127.0.0.0/8: " + addr);
  }
  *out = std::move(o);
  return std::nullopt;
}

}  // namespace standin
