// A run's road from authentication to the stream plan, with the real binary
// against the stand-in: the ICMP road as root, the HTTP road as an
// unprivileged user, and every way the service or the probes can stop it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/two_hosts_testing.h"

namespace {

namespace fs = std::filesystem;

// Short tests: the steps after the stream plan are not what is examined here.
const std::vector<std::string> kShortRun = {"--download-only", "--downloadtime", "1"};

std::vector<std::string> Args(std::vector<std::string> a, bool shortRun = true) {
  if (shortRun) a.insert(a.end(), kShortRun.begin(), kShortRun.end());
  return a;
}

// The test-log messages that "-l" echoes, in order, without their time stamps.
// The progress line shares screen lines with them, so it is stripped first.
std::vector<std::string> LogMessages(const std::string& out) {
  static const std::regex entry(R"(^(?:Selecting nearest servers\.*)?\d+\.\d\ds (.*)$)");
  std::vector<std::string> msgs;
  std::string line;
  std::istringstream in(out);
  while (std::getline(in, line)) {
    std::string piece =
        line.substr(line.find_last_of('\r') == std::string::npos ? 0 : line.find_last_of('\r') + 1);
    std::smatch m;
    if (std::regex_match(piece, m, entry)) msgs.push_back(m[1]);
  }
  return msgs;
}

bool Has(const std::vector<std::string>& msgs, const std::string& m) {
  return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
}

int Count(const std::vector<std::string>& msgs, const std::string& m) {
  return static_cast<int>(std::count(msgs.begin(), msgs.end(), m));
}

// Where each of wanted first appears, in order; fails at the first missing one.
void ExpectInOrder(const std::vector<std::string>& msgs, const std::vector<std::string>& wanted,
                   const std::string& out) {
  auto at = msgs.begin();
  for (const std::string& w : wanted) {
    auto found = std::find(at, msgs.end(), w);
    ASSERT_NE(found, msgs.end()) << "missing in order: " << w << "\n" << out;
    at = found + 1;
  }
}

std::string LastLine(const std::string& out) {
  std::string s = out;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.find_last_of('\n') == std::string::npos ? 0 : s.find_last_of('\n') + 1);
}

// The same run without root rights, against a stand-in of its own. As root
// the binary runs as nobody, with a copy of the stand-in's CA where nobody
// can read it, on a host of its own with the stand-in: there no group may
// open datagram ICMP sockets, which the machine's own network may allow.
class Unprivileged {
 public:
  explicit Unprivileged(std::vector<std::string> standinArgs = {}) {
    if (e2e::IsRoot()) {
      if (!host_.skipReason().empty() || !host_.setupError().empty()) {
        skipReason_ = host_.skipReason() + host_.setupError();
        return;
      }
      s_ = std::make_unique<e2e::Standin>(standinArgs, host_.Launcher());
    } else {
      if (DatagramIcmpOpens()) {
        skipReason_ = "this network's ping_group_range admits this user: ICMP works here";
        return;
      }
      s_ = std::make_unique<e2e::Standin>(standinArgs);
    }
    chmod(dir_.path().c_str(), 0755);
    ca_ = dir_.path() + "/ca.pem";
    fs::copy_file(s_->setting("PLOZ_CA_FILE"), ca_);
    chmod(ca_.c_str(), 0644);
  }
  // Why the run cannot be made here; empty when it can.
  const std::string& skipReason() const { return skipReason_; }
  const e2e::Standin& standin() const { return *s_; }

  e2e::ProcessResult Run(const std::vector<std::string>& args) const {
    if (!e2e::IsRoot()) return e2e::RunPlozcli(*s_, args);
    std::vector<std::string> argv = host_.Launcher();
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             PLOZCLI_BIN});
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string launcher = argv.front();
    argv.erase(argv.begin());
    std::vector<std::string> env = s_->ClientEnv();
    env.push_back("PLOZ_CA_FILE=" + ca_);
    return e2e::RunProcess(launcher, argv, env, std::chrono::seconds(120), dir_.path());
  }

 private:
  static bool DatagramIcmpOpens() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  e2e::OwnHost host_;
  std::unique_ptr<e2e::Standin> s_;
  e2e::TempDir dir_;
  std::string ca_;
  std::string skipReason_;
};

std::string ServersBody(const std::string& servers, const std::string& key = "k") {
  return R"(servers_body={"key":")" + key + R"(","servers":)" + servers +
         R"(,"locations":["X","Y","Z"],"server_rids":["1","2","3"]})";
}

TEST(ApiE2E, AsRootTheRunProbesWithIcmpRanksTheServersAndPlansTheStreams) {
  if (!e2e::IsRoot()) GTEST_SKIP() << "ICMP probes need root";
  e2e::Standin s;
  e2e::ProcessResult r = e2e::RunPlozcli(s, Args({"-l", "--apikey", "90817263"}));
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nAuthenticating with API key = ****\n"), std::string::npos) << r.out;
  std::vector<std::string> msgs = LogMessages(r.out);
  ASSERT_FALSE(msgs.empty()) << r.out;
  EXPECT_EQ(msgs.front(), "Test initiated from PLOZCLI 0.1 - 13-Dec-2016");
  ExpectInOrder(msgs,
                {"Environment - OS : linux", "Flag Streams Per Server : 3",
                 "Performing API authentication to obtain key", "Response received from API",
                 "Connected to Merovell", "Obtained key from response", "Key = ****",
                 "Obtaining list of servers to perform test", "Post key = ****",
                 "Obtained list of 3 servers", "Checking if root access available",
                 "User is root, performing ICMP Pings", "Performing ICMP ping to 3 servers",
                 "ICMP Pings complete", "Sorting list of servers by ping times",
                 "Table of Servers by ICMP Ping ", "Delaying for 5s bufferbloat testing"},
                r.out);
  EXPECT_FALSE(Has(msgs, "Flag TotalStreams : X"));
  EXPECT_EQ(Count(msgs, "Performing ICMP ping to 3 servers"), 4);
  EXPECT_EQ(Count(msgs, "ICMP Pings complete"), 4);
  EXPECT_NE(r.out.find("\rSelecting nearest servers...."), std::string::npos) << r.out;

  // The table lists the servers nearest first, each once, and the first
  // download stream goes to the first of them. (A loopback echo can come back
  // in under 10 microseconds, a sample of 0.00 ms, so a server whose every
  // sample was that fast is dropped as unmeasured: the count is not fixed.)
  std::vector<std::string> table;
  for (const std::string& m : msgs) {
    static const std::regex avg(R"(Server : (Stand-in .) - AvgPing : [0-9.]+)");
    std::smatch mm;
    if (std::regex_match(m, mm, avg)) table.push_back(mm[1]);
  }
  ASSERT_FALSE(table.empty()) << r.out;
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), table.size()) << r.out;
  bool firstStreamToNearest = false;
  for (const std::string& m : msgs) {
    if (m.starts_with("Thread id = 1 Using server " + table[0] + " ip = 127.0.0.")) {
      firstStreamToNearest = m.ends_with(":" + s.setting("PLOZ_TEST_PORT") + " for Download test");
    }
  }
  EXPECT_TRUE(firstStreamToNearest) << r.out;
}

TEST(ApiE2E, UnprivilegedTheRunProbesWithHttp) {
  Unprivileged nobody;
  if (!nobody.skipReason().empty()) GTEST_SKIP() << nobody.skipReason();
  e2e::ProcessResult r = nobody.Run(Args({"-l"}));
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  std::vector<std::string> msgs = LogMessages(r.out);
  ExpectInOrder(msgs,
                {"Obtained list of 3 servers", "Checking if root access available",
                 "No root, performing pings using HTTP proxy", "Performing Http ping to 3 servers",
                 "HTTP Pings complete", "Sorting list of servers by ping times",
                 "Table of Servers by ICMP Ping "},
                r.out);
  EXPECT_EQ(Count(msgs, "HTTP Pings complete"), 4);
  EXPECT_FALSE(Has(msgs, "Delaying for 5s bufferbloat testing"));
  EXPECT_NE(r.out.find("\rSelecting nearest servers....\n"), std::string::npos) << r.out;
  for (const char* where : {"A", "B", "C"}) {
    bool listed = std::any_of(msgs.begin(), msgs.end(), [&](const std::string& m) {
      return m.starts_with(std::string("Server : Stand-in ") + where + " - AvgPing : ");
    });
    EXPECT_TRUE(listed) << where << "\n" << r.out;
  }
}

// Every HTTP probe row: a quick 404 still counts, a slow server only loses its
// samples, a refused probe is fatal, a malformed address is dropped, no
// sample at all leaves no server to test against.
TEST(ApiE2E, HttpProbeOutcomes) {
  struct Case {
    std::vector<std::string> standin;
    std::string lastLine;  // with the test port as {port}; empty for a complete run
    int exitStatus;
    std::vector<std::string> listed, unlisted;
  };
  const std::vector<Case> cases = {
      {{"--fail", "probe_status=404"}, "", 0, {"Stand-in A", "Stand-in B", "Stand-in C"}, {}},
      {{"--probe-delay", "127.0.0.2=1500"}, "", 0, {"Stand-in B", "Stand-in C"}, {"Stand-in A"}},
      {{"--fail", ServersBody(R"(["https://127.0.0.2","https://127.0.0.9"])")},
       "Fatal Error : GET http://127.0.0.9:{port}/front/0k: Couldn't connect to server",
       1,
       {},
       {}},
      // An address that names no host is dropped before any probe; with
      // nothing left the list is empty.
      {{"--fail", ServersBody(R"(["https://[bad"])")},
       "Error - No servers returned by the API.",
       3,
       {},
       {}},
      {{"--probe-delay", "127.0.0.2=1500", "--probe-delay", "127.0.0.3=1500", "--probe-delay",
        "127.0.0.4=1500", "--probe-delay", "127.0.0.5=1500"},
       "Fatal Error : Unable to perform PING",
       1,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standin.back());
    Unprivileged nobody(c.standin);
    if (!nobody.skipReason().empty()) GTEST_SKIP() << nobody.skipReason();
    const e2e::Standin& s = nobody.standin();
    e2e::ProcessResult r = nobody.Run(Args({"-l"}));
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    if (!c.lastLine.empty()) {
      std::string want = c.lastLine;
      if (auto at = want.find("{port}"); at != std::string::npos) {
        want.replace(at, 6, s.setting("PLOZ_TEST_PORT"));
      }
      EXPECT_EQ(LastLine(r.out), want) << r.out;
    }
    std::vector<std::string> msgs = LogMessages(r.out);
    auto listed = [&](const std::string& name) {
      return std::any_of(msgs.begin(), msgs.end(), [&](const std::string& m) {
        return m.starts_with("Server : " + name + " - AvgPing : ");
      });
    };
    for (const std::string& n : c.listed) EXPECT_TRUE(listed(n)) << n << "\n" << r.out;
    for (const std::string& n : c.unlisted) EXPECT_FALSE(listed(n)) << n << "\n" << r.out;
  }
}

TEST(ApiE2E, AuthenticationFailures) {
  struct Case {
    std::vector<std::string> standin;
    std::vector<std::string> args;
    std::string out;
    int exitStatus;
  };
  const std::string credsRefused =
      "Fatal Error : Unable to authenticate client using the supplied authentication "
      "credentials\n";
  const std::string otherStatus =
      "Fatal Error : Unable to authenticate client; unexpected response returned by the API.\n";
  const std::string notJson =
      "Fatal Error : Unable to authenticate client; unexpected Content Type of the response from "
      "the API.\n";
  const std::vector<Case> cases = {
      {{"--fail", "auth_status=401"}, {}, credsRefused, 1},
      {{},
       {"--uname", "demo", "--upassword", "wrong"},
       "Authenticating with Username = demo\n" + credsRefused,
       1},
      {{}, {"--apikey", "11112222"}, "Authenticating with API key = ****\n" + credsRefused, 1},
      {{"--fail", "auth_status=500"}, {}, otherStatus, 1},
      {{"--fail", "auth_status=410"}, {}, otherStatus, 1},
      {{"--fail", "auth_body=not json"}, {}, notJson, 1},
      {{"--fail", R"(auth_body=["key"])"}, {}, notJson, 1},
      {{"--fail", R"(auth_body={"errormsg":"Account locked"})"},
       {},
       "API Response : Account locked\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standin.empty() ? c.args.back() : c.standin.back());
    e2e::Standin s(c.standin);
    e2e::ProcessResult r = e2e::RunPlozcli(s, c.args);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ApiE2E, AuthenticationWithoutAResponse) {
  e2e::Standin s;
  e2e::Standin other;
  const std::string api = s.setting("PLOZ_API_URL");
  // A port of 127.0.0.1 that is ours and never listens, so no other test's
  // server can take it while this one runs: every connection is refused.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string closed =
      "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/speedtest/1.0";
  e2e::ProcessResult refused = e2e::RunPlozcli(s, {}, {"PLOZ_API_URL=" + closed});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out,
            "Fatal Error : POST " + closed + "/auth?plat=10&v=0.1: Couldn't connect to server\n");
  ::close(held);

  // Another service's CA does not vouch for this one: verification stays on.
  e2e::ProcessResult untrusted =
      e2e::RunPlozcli(s, {}, {"PLOZ_CA_FILE=" + other.setting("PLOZ_CA_FILE")});
  EXPECT_EQ(untrusted.exitStatus, 1);
  EXPECT_EQ(untrusted.out, "Fatal Error : POST " + api +
                               "/auth?plat=10&v=0.1: SSL peer certificate or SSH remote key was "
                               "not OK\n");
}

// libcurl is opened at the first request; when it cannot be, that request
// fails with the loader's reason, and the run ends as any failed request.
// Staged by covering the library with an empty file in a mount namespace.
TEST(ApiE2E, WithoutLibcurlTheFirstRequestSaysWhy) {
  e2e::Standin s;
  std::vector<std::string> env = s.ClientEnv();
  const char kScript[] =
      "lib=$(ldconfig -p | awk '$1 == \"libcurl.so.4\" {print $NF; exit}')\n"
      "[ -n \"$lib\" ] || exit 77\n"
      "mount --bind /dev/null \"$(readlink -f \"$lib\")\" || exit 77\n"
      "exec \"$0\"\n";
  e2e::ProcessResult r =
      e2e::RunProcess("/usr/bin/unshare", {"-m", "sh", "-c", kScript, PLOZCLI_BIN}, env);
  if (r.exitStatus == 77 || r.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << r.err;
  }
  EXPECT_EQ(r.exitStatus, 1);
  const std::string prefix =
      "Fatal Error : POST " + s.setting("PLOZ_API_URL") + "/auth?plat=10&v=0.1: ";
  EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
  EXPECT_NE(r.out.find("libcurl.so.4"), std::string::npos) << r.out;
}

// A reply with neither a key nor a message lets the test go on to the server list.
TEST(ApiE2E, AuthenticationReplyWithoutKeyOrMessageGoesOn) {
  for (const char* body : {"auth_body=null", R"(auth_body={"key":5})"}) {
    SCOPED_TRACE(body);
    e2e::Standin s({"--fail", body, "--fail", "servers_status=503"});
    e2e::ProcessResult r = e2e::RunPlozcli(s, {"-l"});
    EXPECT_EQ(r.exitStatus, 1);
    std::vector<std::string> msgs = LogMessages(r.out);
    ExpectInOrder(msgs, {"Response received from API", "Obtaining list of servers to perform test"},
                  r.out);
    EXPECT_FALSE(Has(msgs, "Key = ****"));
    EXPECT_EQ(LastLine(r.out),
              "Fatal Error : Unable to retrieve list of servers; unexpected response returned by "
              "the API.");
  }
}

TEST(ApiE2E, ServerListFailures) {
  struct Case {
    std::vector<std::string> standin;
    std::vector<std::string> args;
    std::string out;
    int exitStatus;
  };
  const std::string otherStatus =
      "Fatal Error : Unable to retrieve list of servers; unexpected response returned by the "
      "API.\n";
  const std::string noServers = "Error - No servers returned by the API.\n";
  const std::vector<Case> cases = {
      {{"--fail", "min_version=9.9"},
       {},
       "Fatal Error : A Latest version of the Merovell command line client is required.\n",
       1},
      {{"--fail", "servers_status=401"}, {}, "Fatal Error : API key is invalid\n", 1},
      // Logged in by name, but the key sent with the server list is refused.
      {{},
       {"--uname", "demo", "--upassword", "demo", "--apikey", "11112222"},
       "Authenticating with Username = demo\nFatal Error : API key is invalid\n",
       1},
      {{"--fail", "servers_status=500"}, {}, otherStatus, 1},
      {{"--fail", "servers_status=404"}, {}, otherStatus, 1},
      {{"--fail", R"(servers_body={"servers":[],"errormsg":"No servers in your region"})"},
       {},
       "API Response : No servers in your region\n",
       1},
      {{"--fail", R"(servers_body={"key":"k","servers":[]})"}, {}, noServers, 3},
      {{"--fail", R"(servers_body={"servers":[],"errormsg":5})"}, {}, noServers, 3},
      {{"--fail", "servers_body=not json"}, {}, noServers, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standin.empty() ? c.args.back() : c.standin.back());
    e2e::Standin s(c.standin);
    e2e::ProcessResult r = e2e::RunPlozcli(s, c.args);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// An IPv6 address is probed beside the IPv4 one; only a name that resolves
// in neither family still ends the process at its first ICMP pass.
TEST(ApiE2E, IcmpProbeOfANameThatDoesNotResolveEndsTheProcess) {
  if (!e2e::IsRoot()) GTEST_SKIP() << "ICMP probes need root";
  // The root check passes on the answering address and ignores the other.
  e2e::Standin s(
      {"--fail", ServersBody(R"(["https://127.0.0.2", "https://no-such-host.invalid"])")});
  e2e::ProcessResult r = e2e::RunPlozcli(s, {});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(r.out.starts_with("Error\nlookup no-such-host.invalid: ")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

// The test-server lines of the request log: "<address> <method> <path>".
std::vector<std::string> TestRequests(const e2e::Standin& s) {
  std::vector<std::string> out;
  std::istringstream in(e2e::ReadFile(s.stateDir() + "/state/requests.log"));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" test ");
    if (at != std::string::npos) out.push_back(line.substr(at + 6));
  }
  return out;
}

// A whole test (probes, both transfers, buffer-bloat probe, results) held
// to one family: -ipv6 against servers on ::1, and -ipv4 against a list
// that names both families, whose IPv6 address is dropped with a test-log
// line. As root the probes are ICMP and ICMPv6 echoes; without root, HTTP.
TEST(ApiE2E, OneFamilyRunsTheWholeTestOverThatFamily) {
  struct Case {
    const char* name;
    std::vector<std::string> standin;
    std::string flag;
    std::string used, unused;  // the address every test request goes to, and one none may
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"ipv6",
       {"--server", "1;Six;::1", "--server", "2;Four;127.0.0.2"},
       "-ipv6",
       "::1",
       "127.0.0.2",
       {"Obtained list of 1 servers"}},
      {"ipv4 drops an IPv6 address",
       {"--server", "1;Both;127.0.0.2 ::1", "--fail",
        R"(servers_body={"key":"k","servers":["https://127.0.0.2 https://::1"],)"
        R"("locations":["Both"],"server_rids":["1"]})"},
       "-ipv4",
       "127.0.0.2",
       "::1",
       {"Obtained list of 1 servers", "Skipping address ::1: not IPv4"}},
      {"ipv6 drops a server without an IPv6 address",
       {"--server", "1;Both;127.0.0.2 ::1", "--fail",
        R"(servers_body={"key":"k","servers":["https://127.0.0.3","https://127.0.0.2 https://::1"],)"
        R"("locations":["Four","Both"],"server_rids":["2","1"]})"},
       "-ipv6",
       "::1",
       "127.0.0.",
       {"Obtained list of 2 servers", "Skipping address 127.0.0.3: not IPv6",
        "Skipping server Four: no IPv6 address", "Skipping address 127.0.0.2: not IPv6"}},
  };
  for (const Case& c : cases) {
    for (bool root : {true, false}) {
      if (root && !e2e::IsRoot()) continue;
      SCOPED_TRACE(std::string(c.name) + (root ? ", root" : ", unprivileged"));
      std::optional<e2e::Standin> own;
      std::optional<Unprivileged> nobody;
      if (root) {
        own.emplace(c.standin);
      } else {
        nobody.emplace(c.standin);
        if (!nobody->skipReason().empty()) GTEST_SKIP() << nobody->skipReason();
      }
      const e2e::Standin& s = root ? *own : nobody->standin();
      const std::vector<std::string> args = {"-l", c.flag,        "-downloadtime",
                                             "1",  "-uploadtime", "1"};
      e2e::ProcessResult r = root ? e2e::RunPlozcli(s, args) : nobody->Run(args);
      ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
      std::vector<std::string> msgs = LogMessages(r.out);
      ExpectInOrder(msgs, c.logged, r.out);
      ExpectInOrder(msgs,
                    {root ? "User is root, performing ICMP Pings"
                          : "No root, performing pings using HTTP proxy",
                     "Sorting list of servers by ping times"},
                    r.out);
      const std::string port = s.setting("PLOZ_TEST_PORT");
      // What the user sees is the address as the list gave it; with the
      // port, an IPv6 literal is bracketed.
      const std::string shown =
          c.used.find(':') != std::string::npos ? "[" + c.used + "]:" + port : c.used + ":" + port;
      for (const char* test : {"Download", "Upload"}) {
        const std::string stream = std::string(" ip = ") + shown + " for " + test + " test";
        EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(),
                                [&](const std::string& m) { return m.ends_with(stream); }))
            << stream << "\n"
            << r.out;
      }
      if (root) {
        EXPECT_TRUE(Has(msgs, "Bufferbloat test server = " + c.used)) << r.out;
      }

      // Every probe, download and upload went to the family's address.
      std::set<std::string> kinds;
      for (const std::string& line : TestRequests(s)) {
        EXPECT_FALSE(line.starts_with(c.unused)) << line;
        if (!line.starts_with(c.used + " ")) continue;
        const std::string rest = line.substr(c.used.size() + 1);
        for (const char* kind : {"GET /front/0k", "GET /front/k?", "POST /front/upload.cgi?"}) {
          if (rest.starts_with(kind)) kinds.insert(kind);
        }
      }
      std::set<std::string> want = {"GET /front/k?", "POST /front/upload.cgi?"};
      if (!root) want.insert("GET /front/0k");
      EXPECT_EQ(kinds, want) << e2e::ReadFile(s.stateDir() + "/state/requests.log");
    }
  }
}

// Keys known to the test stand in for the service's random ones, so that any
// leak of them, or of the API key or the password, would show.
TEST(ApiE2E, SecretsAppearOnlyMasked) {
  const std::vector<std::string> standin = {
      "--fail", R"(auth_body={"key":"TEMPKEY0x5eed"})", "--fail",
      ServersBody(R"(["https://127.0.0.2","https://127.0.0.3 https://127.0.0.4"])",
                  "POSTKEY0xf00d")};
  for (bool root : {true, false}) {
    if (root && !e2e::IsRoot()) continue;
    SCOPED_TRACE(root ? "root" : "unprivileged");
    std::vector<std::string> args = Args(
        {"-l", "-d", "--uname", "demo", "--upassword", "PASSWORD0x77", "--apikey", "APIKEY4242"});
    e2e::ProcessResult r;
    if (root) {
      r = e2e::RunPlozcli(e2e::Standin(standin), args);
    } else {
      Unprivileged nobody(standin);
      if (!nobody.skipReason().empty()) GTEST_SKIP() << nobody.skipReason();
      r = nobody.Run(args);
    }
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    std::vector<std::string> msgs = LogMessages(r.out);
    EXPECT_TRUE(Has(msgs, "Key = ****")) << r.out;
    EXPECT_TRUE(Has(msgs, "Post key = ****")) << r.out;
    EXPECT_NE(r.out.find("req=****&apikey=****"), std::string::npos) << r.out;
    for (const char* secret : {"TEMPKEY0x5eed", "POSTKEY0xf00d", "APIKEY4242", "PASSWORD0x77"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
