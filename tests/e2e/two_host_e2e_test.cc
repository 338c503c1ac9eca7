// The client and the service on two hosts: the stand-in in one network
// namespace on its real addresses, plozcli and the agent in another, with a
// veth pair between them as the only way across.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/two_hosts_testing.h"

namespace {

using std::chrono::seconds;

const std::string kLab4 = std::string("1;Lab IPv4;") + e2e::TwoHosts::kServer4;
const std::string kLab6 = std::string("2;Lab IPv6;") + e2e::TwoHosts::kServer6;

const char kIcmp[] = "User is root, performing ICMP Pings";
const char kHttp[] = "No root, performing pings using HTTP proxy";

using e2e::FinalSpeed;
using e2e::LastSpeed;
using e2e::Lines;

// How many streams of the direction went to servers of the location.
int StreamsTo(const std::string& out, const std::string& location, const std::string& direction) {
  const std::string head = "Using server " + location + " ip = ";
  const std::string tail = " for " + direction + " test";
  int n = 0;
  for (const std::string& line : Lines(out)) {
    n += line.find(head) != std::string::npos && line.ends_with(tail);
  }
  return n;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct RunCase {
  std::string name;
  std::string listen;                // the stand-in's --listen
  std::vector<std::string> servers;  // its --server values
  std::vector<std::string> flags;    // the client's family flags
  bool asRoot;
  // The client namespace's net.ipv4.ping_group_range: the groups that may
  // open datagram ICMP sockets ("" leaves a new namespace's "1 0", none).
  std::string pingGroups;
  std::string probes;  // the log line that names the probe kind
  std::string used;    // the location every stream must go to
  std::string unused;  // a listed location no stream may go to ("" for none)
};

std::ostream& operator<<(std::ostream& o, const RunCase& c) {
  return o << c.name;
}

// The unprivileged runs are nobody's (uid and gid 65534): without the right
// to raw sockets, ICMP works only where the range admits that group.
const std::vector<RunCase> kRunCases = {
    {"Ipv4RootIcmp", e2e::TwoHosts::kServer4, {kLab4}, {}, true, "", kIcmp, "Lab IPv4", ""},
    {"Ipv4UnprivilegedHttp",
     e2e::TwoHosts::kServer4,
     {kLab4},
     {},
     false,
     "0 65533",
     kHttp,
     "Lab IPv4",
     ""},
    {"Ipv4UnprivilegedPingGroupIcmp",
     e2e::TwoHosts::kServer4,
     {kLab4},
     {},
     false,
     "65534 65534",
     kIcmp,
     "Lab IPv4",
     ""},
    {"Ipv4OnlyOfBothRootIcmp",
     e2e::TwoHosts::kServer4,
     {kLab4, kLab6},
     {"-ipv4"},
     true,
     "",
     kIcmp,
     "Lab IPv4",
     "Lab IPv6"},
    {"Ipv6OnlyOfBothRootIcmpv6",
     e2e::TwoHosts::kServer6,
     {kLab4, kLab6},
     {"-ipv6"},
     true,
     "",
     kIcmp,
     "Lab IPv6",
     "Lab IPv4"},
    {"Ipv6OnlyOfBothUnprivilegedHttp",
     e2e::TwoHosts::kServer6,
     {kLab4, kLab6},
     {"-ipv6"},
     false,
     "",
     kHttp,
     "Lab IPv6",
     "Lab IPv4"},
    {"Ipv6OnlyOfBothUnprivilegedPingGroupIcmpv6",
     e2e::TwoHosts::kServer6,
     {kLab4, kLab6},
     {"-ipv6"},
     false,
     "100 70000",
     kIcmp,
     "Lab IPv6",
     "Lab IPv4"},
};

// Runs plozcli with args on the client host as nobody, with a copy of the
// CA where nobody can read it (the state directory is the service's own).
e2e::ProcessResult RunAsNobody(const e2e::TwoHosts& hosts, const e2e::Standin& s,
                               const std::vector<std::string>& args) {
  std::vector<std::string> env = s.ClientEnv();
  e2e::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string ca = dir.path() + "/ca.pem";
  std::filesystem::copy_file(s.setting("PLOZ_CA_FILE"), ca);
  chmod(ca.c_str(), 0644);
  env.push_back("PLOZ_CA_FILE=" + ca);
  std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups", PLOZCLI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return hosts.RunOnClient("/usr/bin/setpriv", argv, env, seconds(50), dir.path());
}

class TwoHostRun : public ::testing::TestWithParam<RunCase> {};

// A whole run (probes, ranking, download, upload, results upload) from the
// client host to the service host.
TEST_P(TwoHostRun, FullRunCrossesTheLink) {
  const RunCase& c = GetParam();
  e2e::TwoHosts hosts;
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  ASSERT_EQ(hosts.setupError(), "");

  std::vector<std::string> standinArgs = {"--listen", c.listen};
  for (const std::string& s : c.servers) standinArgs.insert(standinArgs.end(), {"--server", s});
  e2e::Standin s(standinArgs, hosts.OnServer());
  const std::string host =
      c.listen.find(':') == std::string::npos ? c.listen : "[" + c.listen + "]";
  ASSERT_TRUE(s.setting("PLOZ_API_URL").starts_with("https://" + host + ":")) << s.Output();

  // Long enough for both directions to report a rate: the first download
  // samples only show the ramp, so a download of 2 s or less reports 0.
  std::vector<std::string> args = {"-l", "-downloadtime", "4", "-uploadtime", "3"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  if (!c.pingGroups.empty()) {
    e2e::ProcessResult set = hosts.RunOnClient(
        "/bin/sh", {"-c", "echo " + c.pingGroups + " > /proc/sys/net/ipv4/ping_group_range"});
    ASSERT_EQ(set.exitStatus, 0) << set.err;
  }
  const long long before = hosts.ClientReceivedBytes();
  const e2e::ProcessResult r =
      c.asRoot ? hosts.RunOnClient(PLOZCLI_BIN, args, s.ClientEnv(), seconds(50))
               : RunAsNobody(hosts, s, args);
  const long long after = hosts.ClientReceivedBytes();
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << s.Output();
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.out.find(c.probes), std::string::npos) << r.out;
  EXPECT_GT(LastSpeed(r.out, "Download"), 0) << r.out;
  EXPECT_GT(LastSpeed(r.out, "Upload"), 0) << r.out;
  for (const char* direction : {"Download", "Upload"}) {
    EXPECT_GT(StreamsTo(r.out, c.used, direction), 0) << direction << "\n" << r.out;
    if (!c.unused.empty()) {
      EXPECT_EQ(StreamsTo(r.out, c.unused, direction), 0) << direction << "\n" << r.out;
    }
  }
  EXPECT_EQ(Count(r.out, s.setting("PLOZ_RESULTS_URL") + "/results/"), 1) << r.out;
  // The buffer-bloat probe pings only where ICMP works; the stored result
  // says whether it took samples.
  std::string page;
  for (const std::string& line : Lines(r.out)) {
    if (line.starts_with(s.setting("PLOZ_RESULTS_URL") + "/results/")) page = line;
  }
  ASSERT_NE(page, "") << r.out;
  const nlohmann::json doc = nlohmann::json::parse(s.Fetch(page + ".json"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << page;
  EXPECT_EQ(doc["link_stress"].size(), doc["link_stress_doing"].size());
  if (c.probes == kIcmp) {
    EXPECT_GE(doc["link_stress"].size(), 5u) << doc["link_stress"];
  } else {
    EXPECT_EQ(doc["link_stress"].size(), 0u) << doc["link_stress"];
  }
  // The download came over the link: the client's end received at least a
  // megabyte during the run.
  ASSERT_GE(before, 0);
  EXPECT_GT(after - before, 1000000) << before << " -> " << after;
}

INSTANTIATE_TEST_SUITE_P(Rows, TwoHostRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return info.param.name; });

struct LineCase {
  std::string name;
  std::string listen;
  std::string server;
  std::vector<std::string> flags;
  bool ipv6;
  std::string direction;  // the one test the run makes
};

std::ostream& operator<<(std::ostream& o, const LineCase& c) {
  return o << c.name;
}

// One cell per family, a direction each: the download shows a body that
// ends within the test, both show a figure above the line.
const std::vector<LineCase> kLineCases = {
    {"Ipv4Download",
     e2e::TwoHosts::kServer4,
     kLab4,
     {"-ipv4", "-download-only"},
     false,
     "Download"},
    {"Ipv6Upload", e2e::TwoHosts::kServer6, kLab6, {"-ipv6", "-upload-only"}, true, "Upload"},
};

class TwoHostLine : public ::testing::TestWithParam<LineCase> {};

// Across a line that delays both directions, with a bottleneck and its
// queue, the figure reads what the line carries: never above what it can
// carry at all, and near it. One stream at 60 Mbit/s and a 100 ms round
// trip moves a 25 MiB body in about 3.7 s: a stand-in whose body ends
// within the test makes the stream start slow again on a new connection,
// and the download reads about four fifths of the line.
TEST_P(TwoHostLine, FigureReadsTheDelayedLine) {
  const LineCase& c = GetParam();
  const e2e::Line line{100, 60, 100};
  e2e::TwoHosts hosts(line);
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  ASSERT_EQ(hosts.setupError(), "");

  e2e::Standin s({"--listen", c.listen, "--server", c.server}, hosts.OnServer());
  std::vector<std::string> args = {"-l", "-totalstreams", "1", "-downloadtime",
                                   "4",  "-uploadtime",   "4"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  // Unprivileged: HTTP probes, and no wait for the idle line's pings.
  e2e::ProcessResult r = RunAsNobody(hosts, s, args);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << s.Output();
  const double carried = line.PayloadBps(c.ipv6);
  const double figure = FinalSpeed(r.out, c.direction);
  EXPECT_LE(figure, carried * 1.02) << r.out;
  EXPECT_GE(figure, carried * 0.9) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, TwoHostLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return info.param.name; });

struct AgentCase {
  std::string name;
  std::string listen;
  std::string server;
  std::vector<std::string> flags;
};

std::ostream& operator<<(std::ostream& o, const AgentCase& c) {
  return o << c.name;
}

const std::vector<AgentCase> kAgentCases = {
    {"Ipv4", e2e::TwoHosts::kServer4, kLab4, {}},
    {"Ipv6", e2e::TwoHosts::kServer6, kLab6, {"-ipv6"}},
};

class TwoHostAgent : public ::testing::TestWithParam<AgentCase> {};

// An agent on the client host logged in to the control server on the other,
// running a test that an operator started through the admin interface
// there, its results page served over the service's address.
TEST_P(TwoHostAgent, RemoteStartedTestRunsAcrossTheLink) {
  const AgentCase& c = GetParam();
  e2e::TwoHosts hosts;
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  ASSERT_EQ(hosts.setupError(), "");

  e2e::Standin s({"--listen", c.listen, "--server", c.server}, hosts.OnServer());
  const std::string host =
      c.listen.find(':') == std::string::npos ? c.listen : "[" + c.listen + "]";
  ASSERT_TRUE(s.setting("PLOZ_CONTROL_ADDR").starts_with(host + ":")) << s.Output();
  e2e::TempDir dir;
  const std::string creds = dir.path() + "/creds.json";
  std::ofstream(creds) << R"({"uname": "demo", "upassword": "demo"})";

  std::vector<std::string> args = hosts.OnClient();
  args.erase(args.begin());
  args.insert(args.end(), {PLOZCLI_BIN, "daemonmode", creds, "lab-2h", "-downloadtime", "4",
                           "-uploadtime", "3", "-printlog"});
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  e2e::Background agent(hosts.OnClient()[0], args, s.ClientEnv());
  ASSERT_TRUE(agent.WaitForOutput("Server responded with an ok")) << agent.Output() << s.Output();
  e2e::ProcessResult agents = s.Admin({"agents"});
  ASSERT_EQ(agents.exitStatus, 0) << agents.err;
  EXPECT_NE(agents.out.find("\"lab-2h\""), std::string::npos) << agents.out;

  ASSERT_EQ(s.Admin({"start", "lab-2h"}).exitStatus, 0);
  ASSERT_TRUE(agent.WaitForOutput("End DaemonSpeedTest()", 1, seconds(45))) << agent.Output();
  const std::string out = agent.Output();
  EXPECT_EQ(out.find("Test failed with a FATAL error"), std::string::npos) << out;
  EXPECT_GT(LastSpeed(out, "Download"), 0) << out;
  EXPECT_GT(LastSpeed(out, "Upload"), 0) << out;
  // The results page the agent was given, fetched with the service's CA
  // under the name in its address.
  static const std::regex page(R"(https://\S+/speedtest/results/[0-9a-f]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, page)) << out;
  EXPECT_TRUE(m.str().starts_with(s.setting("PLOZ_RESULTS_URL") + "/results/")) << m.str();
  EXPECT_NE(s.Fetch(m.str()), "") << m.str();
  EXPECT_NE(
      e2e::ReadFile(s.stateDir() + "/state/requests.log").find("login user=demo machine=lab-2h ok"),
      std::string::npos);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

INSTANTIATE_TEST_SUITE_P(Rows, TwoHostAgent, ::testing::ValuesIn(kAgentCases),
                         [](const auto& info) { return info.param.name; });

// Waits until what out() returns holds text.
template <typename Out>
bool Eventually(Out out, const std::string& text, seconds timeout = seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The locations of the server list the service hands out now, asked on the
// service host.
std::string ListedLocations(const e2e::TwoHosts& hosts, const e2e::Standin& s) {
  std::vector<std::string> curl = hosts.OnServer();
  curl.erase(curl.begin());
  curl.insert(curl.end(), {"/usr/bin/curl", "-sS", "--noproxy", "*", "--cacert",
                           s.setting("PLOZ_CA_FILE"), "-X", "POST"});
  std::vector<std::string> auth = curl;
  auth.insert(auth.end(), {"--data", "apikey=90817263", s.setting("PLOZ_API_URL") + "/auth"});
  e2e::ProcessResult a = e2e::RunProcess(hosts.OnServer()[0], auth, {}, seconds(20));
  const nlohmann::json key = nlohmann::json::parse(a.out, nullptr, false);
  if (!key.is_object() || !key["key"].is_string()) return "auth failed: " + a.out + a.err;
  std::vector<std::string> list = curl;
  list.insert(list.end(), {"--data", ""});
  list.push_back(s.setting("PLOZ_API_URL") + "/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" +
                 key["key"].get<std::string>() + "&apikey=90817263");
  e2e::ProcessResult l = e2e::RunProcess(hosts.OnServer()[0], list, {}, seconds(20));
  const nlohmann::json j = nlohmann::json::parse(l.out, nullptr, false);
  return j.is_object() ? j["locations"].dump() : "list failed: " + l.out + l.err;
}

// An argument vector that runs path as nobody in the client namespace.
std::vector<std::string> AsNobody(const e2e::TwoHosts& hosts, const std::string& path) {
  std::vector<std::string> argv = hosts.OnClient();
  argv.erase(argv.begin());
  argv.insert(argv.end(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", path});
  return argv;
}

// The self-hosting guide on three hosts: the service on both families, a
// branch host running only test servers with a copy of the service's key
// secret, and a client host with the CA and the settings copied over. A
// client run and a remote-started agent test both use the branch's test
// server; while the branch is down, the service leaves it out of the list.
TEST(TwoHostsAndABranch, SelfHostedServiceUsesATestServerHostElsewhere) {
  e2e::TwoHosts hosts(/*withBranch=*/true);
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  ASSERT_EQ(hosts.setupError(), "");
  using H = e2e::TwoHosts;
  const std::string lab = std::string("1;Lab;") + H::kServer4 + " " + H::kServer6;
  const std::string branch = std::string("2;Branch;") + H::kBranch4 + " " + H::kBranch6;

  // On the service host.
  // The branch first: a started test runs on the one server the scheduler
  // keeps for it, the first listed with room.
  e2e::Standin s({"--listen", H::kServer4, "--listen", H::kServer6, "--test-port", "80", "--server",
                  branch, "--server", lab, "--watch-period", "1", "--watch-timeout", "3"},
                 hosts.OnServer());
  ASSERT_EQ(s.setting("PLOZ_API_URL").rfind("https://" + std::string(H::kServer4) + ":", 0), 0u)
      << s.Output();
  EXPECT_NE(s.Output().find(std::string("test server ") + H::kBranch4 +
                            " is not an address of this host"),
            std::string::npos)
      << s.Output();

  // On the branch host, with the key secret copied over.
  e2e::TempDir branchDir;
  const std::string keyCopy = branchDir.path() + "/testservers.key";
  std::filesystem::copy_file(s.stateDir() + "/state/testservers.key", keyCopy);
  chmod(keyCopy.c_str(), 0600);
  std::vector<std::string> branchArgs = hosts.OnBranch();
  branchArgs.erase(branchArgs.begin());
  branchArgs.insert(branchArgs.end(), {STANDIN_BIN, "--role", "test-servers", "--server", branch,
                                       "--key-file", keyCopy, "--test-port", "80"});
  auto startBranch = [&] {
    return std::make_unique<e2e::Background>(hosts.OnBranch()[0], branchArgs);
  };
  std::unique_ptr<e2e::Background> branchHost = startBranch();
  ASSERT_TRUE(branchHost->WaitForOutput("ploz-standin: ready (test servers only)"))
      << branchHost->Output();
  for (const char* a : {H::kBranch4, H::kBranch6}) {
    ASSERT_TRUE(
        Eventually([&] { return s.Output(); }, std::string("test server ") + a + " answers again"))
        << s.Output();
  }
  EXPECT_EQ(ListedLocations(hosts, s), R"(["Branch","Lab"])");

  // On the client host: the CA where the client's user can read it.
  e2e::TempDir clientDir;
  chmod(clientDir.path().c_str(), 0755);
  const std::string ca = clientDir.path() + "/ca.pem";
  std::filesystem::copy_file(s.setting("PLOZ_CA_FILE"), ca);
  chmod(ca.c_str(), 0644);
  std::vector<std::string> env = s.ClientEnv();
  env.push_back("PLOZ_CA_FILE=" + ca);
  // One stream per address and two in all: one to each server.
  const std::vector<std::string> shortTest = {
      "-downloadtime", "3", "-uploadtime", "3", "-perserver", "1", "-down", "2", "-up", "2"};

  // A client run over IPv4: the service's first address, IPv4 test servers.
  std::vector<std::string> run = AsNobody(hosts, PLOZCLI_BIN);
  run.insert(run.end(), {"-l", "-ipv4"});
  run.insert(run.end(), shortTest.begin(), shortTest.end());
  e2e::ProcessResult r =
      e2e::RunProcess(hosts.OnClient()[0], run, env, seconds(60), clientDir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << s.Output();
  for (const char* direction : {"Download", "Upload"}) {
    EXPECT_EQ(StreamsTo(r.out, "Branch", direction), 1) << direction << "\n" << r.out;
    EXPECT_EQ(StreamsTo(r.out, "Lab", direction), 1) << direction << "\n" << r.out;
  }
  EXPECT_NE(r.out.find(std::string("ip = ") + H::kBranch4 + ":80"), std::string::npos) << r.out;
  EXPECT_GT(LastSpeed(r.out, "Download"), 0) << r.out;
  EXPECT_GT(LastSpeed(r.out, "Upload"), 0) << r.out;
  EXPECT_EQ(Count(r.out, s.setting("PLOZ_RESULTS_URL") + "/results/"), 1) << r.out;

  // The branch goes down: out of the list once silent for the timeout, and
  // back when it answers again.
  branchHost.reset();
  ASSERT_TRUE(Eventually([&] { return s.Output(); },
                         std::string("test server ") + H::kBranch6 +
                             " has not answered for 3 s: left out of the server list"))
      << s.Output();
  EXPECT_EQ(ListedLocations(hosts, s), R"(["Lab"])");
  branchHost = startBranch();
  ASSERT_TRUE(branchHost->WaitForOutput("ploz-standin: ready (test servers only)"))
      << branchHost->Output();
  ASSERT_TRUE(Eventually([&] { return ListedLocations(hosts, s); }, R"(["Branch","Lab"])"));

  // An agent over IPv6: the same service by its second address, which the
  // certificate names too.
  const std::string v6 = std::string("[") + H::kServer6 + "]";
  for (std::string& e : env) {
    for (const std::string name :
         {"PLOZ_API_URL=https://", "PLOZ_RESULTS_URL=https://", "PLOZ_CONTROL_ADDR="}) {
      if (e.starts_with(name)) {
        e = name + v6 + e.substr(e.find(H::kServer4) + std::string(H::kServer4).size());
      }
    }
  }
  const std::string creds = clientDir.path() + "/creds.json";
  std::ofstream(creds) << R"({"uname": "demo", "upassword": "demo"})";
  ASSERT_EQ(chown(creds.c_str(), 65534, 65534), 0);
  chmod(creds.c_str(), 0600);
  std::vector<std::string> daemon = AsNobody(hosts, PLOZCLI_BIN);
  daemon.insert(daemon.end(), {"daemonmode", creds, "lab-3h", "-printlog", "-ipv6"});
  daemon.insert(daemon.end(), shortTest.begin(), shortTest.end());
  e2e::Background agent(hosts.OnClient()[0], daemon, env);
  ASSERT_TRUE(agent.WaitForOutput("Server responded with an ok")) << agent.Output() << s.Output();
  ASSERT_EQ(s.Admin({"start", "lab-3h"}).exitStatus, 0);
  ASSERT_TRUE(agent.WaitForOutput("End DaemonSpeedTest()", 1, seconds(45))) << agent.Output();
  const std::string out = agent.Output();
  EXPECT_EQ(out.find("Test failed with a FATAL error"), std::string::npos) << out;
  for (const char* direction : {"Download", "Upload"}) {
    EXPECT_EQ(StreamsTo(out, "Branch", direction), 1) << direction << "\n" << out;
    EXPECT_EQ(StreamsTo(out, "Lab", direction), 0) << direction << "\n" << out;
  }
  EXPECT_NE(out.find(std::string("ip = [") + H::kBranch6 + "]:80"), std::string::npos) << out;
  EXPECT_GT(LastSpeed(out, "Download"), 0) << out;
  EXPECT_GT(LastSpeed(out, "Upload"), 0) << out;
  EXPECT_NE(out.find(s.setting("PLOZ_RESULTS_URL").replace(8, std::string(H::kServer4).size(), v6) +
                     "/results/"),
            std::string::npos)
      << out;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

}  // namespace
