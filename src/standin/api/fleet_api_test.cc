// Results that belong to agents, and the fleet's API over them: a test
// that the control server started is stored with its agent, a normal run
// with its account and address, and each account reads only its own.
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standin/service/fleet_testing.h"

namespace standin {
namespace {

using nlohmann::json;

// Runs a Standin with the accounts alice and bob and checks what its results, agents and metrics
// endpoints answer. A test logs an agent in over a socket, has the control server start a test on
// it, reads the start from that socket and then posts a result as the agent's account. That order
// is what ties a result to a machine: a run posted with no start pending is stored with a null
// machine. The tests then read back over HTTP, and the last one through a Prometheus process that
// scrapes the service.
class FleetApiTest : public ::testing::Test {
 protected:
  // The space in alice's password makes its spelling depend on the place: "wonder+land" in a form
  // body, "wonder land" in basic authentication. With --metrics-auth, /metrics answers 401 unless
  // an account's credentials come along.
  FleetApiTest() : s_({"--user", "alice:wonder land", "--user", "bob:builder", "--metrics-auth"}) {}

  // Logs an agent in on the control server; the socket, or -1.
  int Agent(const std::string& account, const std::string& machine) {
    int fd = LoginAgent(s_, account, machine);
    // The socket stays open past this call so that the agent still counts as connected; a failed
    // login leaves nothing to close.
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  std::string RunTest(const std::string& form, const std::string& document = kFleetDocument) {
    return RunFleetTest(s_, form, document);
  }

  httplib::Result Get(const std::string& path, const std::string& user, const std::string& pw) {
    auto api = s_.Api();
    // An empty user sends no credentials at all, which is a different case from wrong ones.
    if (!user.empty()) api->set_basic_auth(user, pw);
    return api->Get(path);
  }

  json Results(const std::string& query, const std::string& user = "alice",
               const std::string& pw = "wonder land") {
    auto r = Get("/speedtest/api/results" + query, user, pw);
    // A failed request becomes a null value, which is no array and has size 0, so the callers'
    // size checks fail instead of the parser throwing on an error body.
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }

  // The destructor's body runs before the members are destroyed, so the sockets close while s_
  // still exists.
  ~FleetApiTest() override {
    for (int fd : fds_) close(fd);
  }

  Standin s_;
  std::vector<int> fds_;
};

TEST_F(FleetApiTest, AStartedTestsResultBelongsToItsAgent) {
  ASSERT_EQ(s_.error, "");
  int lab1 = Agent("alice", "lab-1");
  ASSERT_GE(lab1, 0);
  ASSERT_GE(Agent("bob", "bench"), 0);
  ASSERT_EQ(s_.service().control().StartTest("lab-1"), std::nullopt);
  char start[6] = {};
  // MSG_WAITALL blocks until all six bytes are there, so the start has reached the agent before a
  // result is posted. A connection closed early returns fewer and fails here.
  ASSERT_EQ(recv(lab1, start, 6, MSG_WAITALL), 6);

  // Before the agent's test: bob's run from the same address is bob's, and
  // an API-key run is nobody's; neither takes lab-1's start.
  std::string bobs = RunTest("uname=bob&upassword=builder");
  std::string keyed = RunTest("apikey=90817263");
  std::string agents = RunTest("uname=alice&upassword=wonder+land");
  // The start is answered: alice's next run is a normal one.
  std::string normal = RunTest("uname=alice&upassword=wonder+land", "{}");
  for (const std::string& id : {bobs, keyed, agents, normal}) ASSERT_FALSE(id.empty());

  json all = Results("");
  ASSERT_TRUE(all.is_array());
  // Four runs were posted, but alice sees two: bob's belongs to his account and the API-key run to
  // none.
  ASSERT_EQ(all.size(), 2u) << all.dump();
  const json& n = all[0];  // newest first
  EXPECT_EQ(n["id"], normal);
  EXPECT_EQ(n["machine"], nullptr);
  EXPECT_EQ(n["download_bps"], nullptr);
  EXPECT_EQ(n["server"], nullptr);
  // The creation time can't be known beforehand, so it is copied from the answer; everything else
  // must match exactly, and an extra or missing key fails too. The integer 40 equals a 40.0 in the
  // answer, as the JSON library compares numbers by value.
  const json want = {{"id", agents},
                     {"created", all[1]["created"]},
                     {"account", "alice"},
                     {"machine", "lab-1"},
                     {"server", 1002},
                     {"download_bps", 10485760},
                     {"upload_bps", 2621440},
                     {"idle_latency_ms", 12.5},
                     {"download_latency_ms", 40},
                     {"upload_latency_ms", 30},
                     {"bytes_down", 123456789},
                     {"bytes_up", 5555}};
  EXPECT_EQ(all[1], want);
  json bob = Results("", "bob", "builder");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0]["id"], bobs);
  EXPECT_EQ(bob[0]["machine"], nullptr);

  // The plus of the zone offset is sent as %2B because a bare plus in a query decodes to a space.
  // The machine filter drops alice's normal run, whose machine is null.
  json lab = Results("?machine=lab-1&limit=5&since=2000-01-01T00:00:00%2B02:00");
  ASSERT_EQ(lab.size(), 1u);
  EXPECT_EQ(lab[0]["id"], agents);

  {
    auto r = Get("/speedtest/api/agents", "alice", "wonder land");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    json list = json::parse(r->body);
    // bob's agent "bench" is logged in as well, so a size of 1 shows that the list is cut to the
    // account.
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["machine"], "lab-1");
    EXPECT_EQ(list[0]["connected"], true);
    EXPECT_EQ(list[0]["address"], "127.0.0.1");
    // alice's normal run is newer, yet the agent's last result is still the one its start led to.
    EXPECT_EQ(list[0]["last_result"], want);
  }

  auto csv = Get("/speedtest/api/results?format=csv&machine=lab-1", "alice", "wonder land");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  // Rows end in CRLF, the header's included, and the latencies keep a decimal: 40 is written as
  // 40.0.
  EXPECT_EQ(csv->body,
            "id,created,account,machine,server,download_bps,upload_bps,idle_latency_ms,"
            "download_latency_ms,upload_latency_ms,bytes_down,bytes_up\r\n" +
                agents + "," + all[1]["created"].get<std::string>() +
                ",alice,lab-1,1002,10485760,2621440,12.5,40.0,30.0,123456789,5555\r\n");
}

TEST_F(FleetApiTest, EveryRequestIsAuthenticatedAndEveryParameterChecked) {
  ASSERT_EQ(s_.error, "");
  // The cases sit in pairs around each limit: limit=1000 passes while 0 and 1001 don't, and
  // February 29 passes in 2024 but not in 2027. Lower-case t and z and a second of 60 are
  // accepted; a missing zone, an hour of 24, a repeated parameter and an unknown one are not.
  struct Case {
    std::string path;
    std::string user, password;
    int status;
  } cases[] = {
      {"/speedtest/api/results", "", "", 401},
      {"/speedtest/api/results", "alice", "wrong", 401},
      {"/speedtest/api/results", "carl", "wonder land", 401},
      {"/speedtest/api/agents", "alice", "builder", 401},
      {"/speedtest/api/results", "alice", "wonder land", 200},
      {"/speedtest/api/results?machine=lab%201&since=2027-01-02T20:30:00.5Z", "alice",
       "wonder land", 200},
      {"/speedtest/api/results?since=2024-02-29t23:59:60z", "alice", "wonder land", 200},
      {"/speedtest/api/results?limit=1000&format=csv", "alice", "wonder land", 200},
      {"/speedtest/api/results?machine=", "alice", "wonder land", 400},
      {"/speedtest/api/results?machine=a%0Ab", "alice", "wonder land", 400},
      {"/speedtest/api/results?machine=" + std::string(4097, 'm'), "alice", "wonder land", 400},
      {"/speedtest/api/results?since=2027-01-02", "alice", "wonder land", 400},
      {"/speedtest/api/results?since=2027-01-02T20:30:00", "alice", "wonder land", 400},
      {"/speedtest/api/results?since=2027-02-29T20:30:00Z", "alice", "wonder land", 400},
      {"/speedtest/api/results?since=2027-01-02T24:00:00Z", "alice", "wonder land", 400},
      {"/speedtest/api/results?since=2027-01-02T20:30:00%2B1:00", "alice", "wonder land", 400},
      {"/speedtest/api/results?since=2027-01-02%2020:30:00Z", "alice", "wonder land", 400},
      {"/speedtest/api/results?since=2027-01-02T20:30:00Z%20", "alice", "wonder land", 400},
      {"/speedtest/api/results?limit=0", "alice", "wonder land", 400},
      {"/speedtest/api/results?limit=1001", "alice", "wonder land", 400},
      {"/speedtest/api/results?limit=%2B5", "alice", "wonder land", 400},
      {"/speedtest/api/results?limit=5x", "alice", "wonder land", 400},
      {"/speedtest/api/results?limit=99999999999999999999", "alice", "wonder land", 400},
      {"/speedtest/api/results?format=xml", "alice", "wonder land", 400},
      {"/speedtest/api/results?limit=5&limit=6", "alice", "wonder land", 400},
      {"/speedtest/api/results?sicne=2027-01-02T20:30:00Z", "alice", "wonder land", 400},
      {"/speedtest/api/agents?machine=lab-1", "alice", "wonder land", 400},
      {"/metrics", "", "", 401},
      {"/metrics", "bob", "wonder land", 401},
      {"/metrics", "bob", "builder", 200},
  };
  for (const Case& c : cases) {
    auto r = Get(c.path, c.user, c.password);
    ASSERT_TRUE(r) << c.path;
    // The path is cut to 120 characters to keep the 4097-letter machine name out of a failure
    // message.
    EXPECT_EQ(r->status, c.status) << c.path.substr(0, 120) << " as " << c.user;
    if (c.status == 401) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(r->get_header_value("WWW-Authenticate").rfind("Basic ", 0), 0u);
    }
    if (c.status != 200) {
      EXPECT_TRUE(json::parse(r->body)["error"].is_string()) << r->body;
    }
  }
}

// A machine name is the agent's to choose: every byte it may hold reaches
// JSON and CSV intact and quoted, never breaking a field or the answer.
TEST_F(FleetApiTest, HostileMachineNamesStayInsideTheirFields) {
  ASSERT_EQ(s_.error, "");
  // One name has the comma and quotes that matter to CSV, one the apostrophes that matter to SQL,
  // and one a byte that is not valid UTF-8.
  const std::string names[] = {"a,b \"c\"", "x' OR '1'='1", "bad\xff"};
  for (const std::string& name : names) {
    int fd = Agent("alice", name);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(s_.service().control().StartTest(name), std::nullopt);
    char start[6] = {};
    ASSERT_EQ(recv(fd, start, 6, MSG_WAITALL), 6);
    // Each start is answered before the next agent logs in, so no two starts are pending at once
    // and each result gets its own name.
    ASSERT_FALSE(RunTest("uname=alice&upassword=wonder+land").empty());
    close(fd);
  }
  json all = Results("");
  ASSERT_EQ(all.size(), 3u);
  // The invalid byte comes back as U+FFFD, the three bytes EF BF BD, since JSON text has to be
  // valid UTF-8.
  EXPECT_EQ(all[0]["machine"], "bad\xef\xbf\xbd");
  EXPECT_EQ(all[1]["machine"], "x' OR '1'='1");
  EXPECT_EQ(all[2]["machine"], "a,b \"c\"");
  auto csv = Get("/speedtest/api/results?format=csv", "alice", "wonder land");
  ASSERT_TRUE(csv);
  std::vector<std::string> machines;
  // Starts just past the header row.
  for (size_t p = csv->body.find("\r\n") + 2; p < csv->body.size();) {
    size_t end = csv->body.find("\r\n", p);
    std::string line = csv->body.substr(p, end - p);
    // The name may itself hold commas, so the field is cut out between its known neighbours, the
    // account and the server 1002, rather than by counting commas; 7 is the length of ",alice,".
    size_t a = line.find(",alice,") + 7;
    machines.push_back(line.substr(a, line.find(",1002,") - a));
    p = end + 2;
  }
  // Only the name with a comma and quotes is quoted, with its inner quotes doubled; apostrophes
  // need nothing.
  EXPECT_EQ(machines,
            (std::vector<std::string>{"bad\xef\xbf\xbd", "x' OR '1'='1", "\"a,b \"\"c\"\"\""}));
}

// The program's path, or "" when it is not on PATH.
std::string OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // With "/usr/bin:/bin", 13 characters long, the first entry ends at 8 and the second at 13; p
  // then becomes 14 and the loop ends.
  for (size_t p = 0; p <= dirs.size();) {
    size_t end = dirs.find(':', p);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(p, end - p) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    p = end + 1;
  }
  return "";
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// is closed again so that Prometheus can bind that port itself; -1 means that no port was found.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(sa.sin_port);
}

// A real Prometheus server on loopback scrapes the stand-in over HTTPS with
// its CA and an account's credentials, once a second; its query API then
// holds the agent's series with the labels as the agent named itself.
TEST_F(FleetApiTest, PrometheusScrapesTheAgentsSeries) {
  ASSERT_EQ(s_.error, "");
  const std::string prometheus = OnPath("prometheus");
  if (prometheus.empty()) {
    GTEST_SKIP() << "no prometheus program on PATH (Debian package prometheus)";
  }
  // Quotes and a backslash have to be escaped in a Prometheus label, so this name shows whether
  // they survive the scrape.
  const std::string machine = "lab \"1\" \\ x";
  int fd = Agent("alice", machine);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(s_.service().control().StartTest(machine), std::nullopt);
  char start[6] = {};
  ASSERT_EQ(recv(fd, start, 6, MSG_WAITALL), 6);
  ASSERT_FALSE(RunTest("uname=alice&upassword=wonder+land").empty());

  const std::string dir = s_.stateDir() + "/prometheus";
  std::filesystem::create_directories(dir);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  {
    // The stream lives in its own block so that the file is flushed and closed before Prometheus
    // reads it.
    std::ofstream config(dir + "/prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "scrape_configs:\n  - job_name: standin\n    scheme: https\n"
              "    tls_config:\n      ca_file: \""
           << s_.settings.at("PLOZ_CA_FILE")
           << "\"\n    basic_auth:\n      username: alice\n      password: \"wonder land\"\n"
              "    static_configs:\n      - targets: [\"127.0.0.1:"
           << s_.apiPort() << "\"]\n";
  }
  const std::vector<std::string> args = {prometheus, "--config.file=" + dir + "/prometheus.yml",
                                         "--storage.tsdb.path=" + dir + "/data",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                         "--log.level=warn"};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // If the test dies before it reaches the kill below, the kernel ends the child, and the
    // setting survives execv.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string log = dir + "/log";
    (void)!freopen(log.c_str(), "w", stdout);
    (void)!freopen(log.c_str(), "a", stderr);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit leaves the child without running the test program's
    // exit handlers.
    _exit(127);
  }
  httplib::Client query("127.0.0.1", port);
  query.set_read_timeout(5, 0);
  // The series of one metric, once Prometheus has it.
  auto Series = [&](const std::string& promql) {
    auto r = query.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!r || r->status != 200) return json::array();
    // Without exceptions, a body that doesn't parse gives a discarded value, which is no object
    // and so counts as no series yet.
    json j = json::parse(r->body, nullptr, false);
    return j.is_object() && j["data"]["result"].is_array() ? j["data"]["result"] : json::array();
  };
  json found = json::array();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Until Prometheus listens and has scraped once, the queries come back empty, so they are
  // repeated every 200 ms for up to 30 seconds.
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    found = Series("ploz_agent_download_bits_per_second");
  }
  // Everything is fetched while Prometheus still runs and checked only after it has been stopped,
  // so a failed assertion can't leave it behind.
  json up = Series("up");
  json finished = Series("ploz_tests_finished_total");
  json latency = Series("ploz_agent_download_latency_seconds");
  auto targets = query.Get("/api/v1/targets");
  kill(pid, SIGTERM);
  // Waiting for the exit also means that the log is complete when a failure prints it.
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(found.size(), 1u) << "up: " << up.dump()
                              << "\ntargets: " << (targets ? targets->body : "none")
                              << "\nlog: " << ReadAll(dir + "/log");
  EXPECT_EQ(found[0]["metric"]["machine"], machine);
  EXPECT_EQ(found[0]["metric"]["account"], "alice");
  // A sample is a pair of time and value, with the value as a string.
  EXPECT_EQ(found[0]["value"][1], "10485760");
  ASSERT_EQ(latency.size(), 1u);
  // The result's 40 ms appear here in seconds.
  EXPECT_EQ(latency[0]["value"][1], "0.04");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["value"][1], "1");
}

}  // namespace
}  // namespace standin
