// Schedules in the whole service: real agents started by the schedule, one
// test server shared in turn, the operator's answers, and a restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/admin/admin_client.h"
#include "standin/admin/admin_server.h"
#include "standin/service/service_testing.h"

extern char** environ;

namespace standin {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done, std::chrono::seconds wait) {
  for (auto until = std::chrono::steady_clock::now() + wait;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (done()) return true;
  }
  return done();
}

// plozcli in daemon mode against the in-process stand-in, its output in a
// file; ended with SIGTERM (then SIGKILL) when it goes. Its own waits run
// at their real pace: a scaled silence check would outrun the service's
// pings.
class Agent {
 public:
  Agent(const Standin& s, const std::string& dir, const std::string& machine) {
    const std::string creds = dir + "/creds.json";
    std::ofstream(creds) << R"({"uname": "demo", "upassword": "demo"})";
    out_ = dir + "/" + machine + ".out";
    std::vector<std::string> args = {
        PLOZCLI_BIN,     "daemonmode", creds,         machine, "-download-only",
        "-downloadtime", "1",          "-uploadtime", "1",     "-printlog"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string(*e).starts_with("PLOZ_")) env.emplace_back(*e);
    }
    for (const auto& [k, v] : s.settings) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string Output() const { return ReadAll(out_); }
  bool LoggedIn() const {
    return Eventually(
        [&] { return Output().find("Server responded with an ok") != std::string::npos; }, 20s);
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

std::string Admin(const Standin& s, std::vector<std::string> args, int* status = nullptr) {
  args.insert(args.begin(), {"--state-dir", s.stateDir()});
  std::string out;
  const int st = RunAdminCommand(args, &out);
  if (status) *status = st;
  return out;
}

json AccountGet(const Standin& s, const std::string& path) {
  auto api = s.Api();
  api->set_basic_auth("demo", "demo");
  auto r = api->Get(path);
  if (!r || r->status != 200) return nullptr;
  return path == "/metrics" ? json(r->body) : json::parse(r->body, nullptr, false);
}

// A directory of the test's own, removed at its end.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "schedule-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A daemon-mode agent's login on a plain socket: it never runs a test.
struct LineAgent {
  LineAgent(int port, const std::string& machine) : fd(Connect("127.0.0.1", port)) {
    SendText(fd, "login\tdemo\t" + machine + "\n");
    char buf[3] = {};
    ok = recv(fd, buf, 3, MSG_WAITALL) == 3 && std::string(buf, 3) == "ok\n";
  }
  ~LineAgent() {
    if (fd >= 0) close(fd);
  }
  int fd;
  bool ok = false;
};

// Two agents, one test server, one test at a time: the fleet-wide schedule
// starts both in the same moment of its slot, the second waits for the
// first's result, and both results are stored with their machine names.
// The API's log shows the order: no test authenticates while another's
// result is still to come.
TEST(ScheduleServiceTest, TwoAgentsTakeTurnsOnOneServerWhenTheScheduleStartsThem) {
  // Slots of 6 s (600 s scaled by 100); both are due within 60 ms of one.
  Standin s({"--server", "7;Only;127.0.0.2", "--tests-per-server", "1"}, 100);
  ASSERT_EQ(s.error, "");
  TempDir dir;
  Agent one(s, dir.path, "lab-1"), two(s, dir.path, "lab-2");
  ASSERT_TRUE(one.LoggedIn()) << one.Output();
  ASSERT_TRUE(two.LoggedIn()) << two.Output();
  int status = -1;
  const std::string set = Admin(s, {"schedule", "--all", "600", "--slip", "0.01"}, &status);
  ASSERT_EQ(status, 0) << set;
  EXPECT_EQ(json::parse(set)["interval_seconds"], 600);

  std::set<std::string> machines;
  ASSERT_TRUE(Eventually(
      [&] {
        machines.clear();
        for (const json& r : AccountGet(s, "/speedtest/api/results")) {
          if (r["machine"].is_string()) machines.insert(r["machine"].get<std::string>());
        }
        return machines.size() == 2;
      },
      60s))
      << one.Output() << two.Output() << ReadAll(s.stateDir() + "/requests.log");
  const std::string off = Admin(s, {"schedule", "--all", "off"}, &status);
  EXPECT_EQ(status, 0) << off;
  json results = AccountGet(s, "/speedtest/api/results");
  for (const json& r : results) EXPECT_EQ(r["server"], 7) << r;

  // Each authenticated test and each stored result, in the order the
  // service saw them.
  std::vector<std::string> events;
  std::istringstream log(ReadAll(s.stateDir() + "/requests.log"));
  const std::regex authenticated("test [0-9]+ of agent (lab-[12]) authenticated");
  const std::regex ended("test of (lab-[12]) on test server 7 ended: result stored");
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    if (std::regex_search(line, m, authenticated)) events.push_back("auth " + m[1].str());
    if (std::regex_search(line, m, ended)) events.push_back("stored " + m[1].str());
  }
  ASSERT_GE(events.size(), 4u) << ReadAll(s.stateDir() + "/requests.log");
  for (size_t i = 0; i + 1 < events.size(); i += 2) {
    EXPECT_EQ(events[i].substr(0, 5), "auth ") << i;
    EXPECT_EQ(events[i + 1], "stored " + events[i].substr(5)) << i;
  }
  json metrics = AccountGet(s, "/metrics");
  EXPECT_NE(metrics.get<std::string>().find("\nploz_scheduled_starts_total "), std::string::npos);
}

// The operator's answers: a start for a busy or absent agent, a schedule
// out of range, off for what is not set, each with a status of its own.
TEST(ScheduleServiceTest, TheOperatorIsToldWhatCouldNotBeDone) {
  Standin s;
  ASSERT_EQ(s.error, "");
  LineAgent agent(s.controlPort(), "lab-1");
  ASSERT_TRUE(agent.ok);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of what the command prints
  } cases[] = {
      {{"start", "lab-1"}, 0, "{\"started\":\"lab-1\"}"},
      {{"start", "lab-1"}, 1, "ploz-standin admin: lab-1 is busy: its last start has not ended"},
      {{"start", "lab-9"}, 1, "ploz-standin admin: no agent is logged in as lab-9\n"},
      {{"schedule", "lab-1", "59"}, 2, "ploz-standin admin: SECONDS must be a whole number"},
      {{"schedule", "lab-1", "3600", "--slip", "0"},
       2,
       "ploz-standin admin: FRACTION must be a number greater than 0 and at most 1: 0\n"},
      {{"schedule", "lab-1", "off", "--slip", "1"}, 2, "usage: ploz-standin admin"},
      {{"schedule", "lab\x7f", "3600"}, 2, "ploz-standin admin: MACHINE must be a name"},
      {{"schedule", "lab-1", "off"}, 1, "ploz-standin admin: lab-1 has no schedule of its own\n"},
      {{"schedule", "--all", "off"}, 1, "ploz-standin admin: no fleet-wide schedule is set\n"},
      {{"schedule", "--all", "3600"}, 0, "{\"fleet_wide\":true,\"interval_seconds\":3600,"},
      {{"schedule", "lab-1", "7200", "--slip", "0.5"}, 0, "{\"fleet_wide\":false,"},
      {{"schedule", "lab-1", "off"}, 0, "{\"fleet_wide\":false,"},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string out = Admin(s, c.args, &status);
    EXPECT_EQ(status, c.status) << c.args[0] << " " << c.args[1] << ": " << out;
    EXPECT_EQ(out.rfind(c.out, 0), 0u) << c.args[0] << " " << c.args[1] << ": " << out;
  }
  // The machine's own schedule gone, the fleet's covers it again.
  int status = -1;
  json off = json::parse(Admin(s, {"schedule", "lab-1", "7200"}, &status));
  off = json::parse(Admin(s, {"schedule", "lab-1", "off"}, &status));
  EXPECT_EQ(off["follows_fleet_wide"]["interval_seconds"], 3600) << off;

  // The interface itself checks what a client other than ours may send,
  // and answers with the status a script can branch on.
  const std::string url = ReadAll(AdminUrlPath(s.stateDir()));
  httplib::SSLClient admin("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  admin.set_ca_cert_path(s.settings.at("PLOZ_CA_FILE").c_str());
  admin.enable_server_certificate_verification(true);
  std::string token = ReadAll(AdminTokenPath(s.stateDir()));
  token.pop_back();
  const httplib::Headers h = {{"Authorization", "Bearer " + token}};
  struct Raw {
    const char* path;
    httplib::Params params;
    int status;
  } raw[] = {
      {"/start", {{"machine", "lab-1"}}, 409},
      {"/start", {{"machine", "lab-9"}}, 404},
      {"/start", {{"machine", ""}}, 400},
      {"/schedule", {{"machine", "lab-1"}, {"interval", "604801"}}, 400},
      {"/schedule", {{"machine", "lab-1"}, {"interval", "3600"}, {"slip", "1.5"}}, 400},
      {"/schedule", {{"machine", "lab\n1"}, {"interval", "3600"}}, 400},
      {"/schedule", {{"all", "1"}, {"machine", "lab-1"}, {"interval", "3600"}}, 400},
      {"/schedule", {{"interval", "3600"}}, 400},
  };
  for (const Raw& r : raw) {
    auto res = admin.Post(r.path, h, r.params);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << r.path << " " << res->body;
    EXPECT_TRUE(json::parse(res->body)["error"].is_string()) << res->body;
  }
}

// The schedule of each agent in the agents API and the metrics.
TEST(ScheduleServiceTest, AnAgentsScheduleShowsInTheApiAndTheMetrics) {
  Standin s;
  ASSERT_EQ(s.error, "");
  LineAgent agent(s.controlPort(), "lab-1");
  ASSERT_TRUE(agent.ok);
  int status = -1;
  Admin(s, {"schedule", "lab-1", "86400", "--slip", "0.25"}, &status);
  ASSERT_EQ(status, 0);
  json agents = AccountGet(s, "/speedtest/api/agents");
  ASSERT_EQ(agents.size(), 1u) << agents;
  const json& schedule = agents[0]["schedule"];
  EXPECT_EQ(schedule["interval_seconds"], 86400) << schedule;
  EXPECT_EQ(schedule["slip"], 0.25);
  EXPECT_EQ(schedule["fleet_wide"], false);
  EXPECT_EQ(schedule["missed"], 0);
  EXPECT_EQ(schedule["scheduled_starts"], 0);
  ASSERT_TRUE(schedule["next_start"].is_string()) << schedule;
  EXPECT_TRUE(schedule["next_start"].get<std::string>().ends_with("Z"));
  const std::string metrics = AccountGet(s, "/metrics").get<std::string>();
  for (const char* line :
       {"\nploz_agent_schedule_interval_seconds{account=\"demo\",machine=\"lab-1\"} 86400\n",
        "\nploz_agent_scheduled_tests_missed_total{account=\"demo\",machine=\"lab-1\"} 0\n",
        "\nploz_scheduled_tests_missed_total 0\n", "\nploz_scheduled_starts_total 0\n",
        "\n# TYPE ploz_agent_scheduled_tests_missed_total counter\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
}

// The schedules are the store's: a service started again on the same
// state directory has them.
TEST(ScheduleServiceTest, SchedulesOutliveTheService) {
  TempDir dir;
  Options o;
  ASSERT_EQ(ParseOptions({"--state-dir", dir.path + "/state", "--api-port", "0", "--test-port", "0",
                          "--control-port", "0"},
                         &o),
            std::nullopt);
  {
    Service first(o);
    std::vector<std::string> notices;
    ASSERT_EQ(first.Start(&notices), std::nullopt);
    ASSERT_TRUE(first.scheduler().SetSchedule(std::string("lab-1"), ScheduleRule{7200, 0.5}).ok());
    ASSERT_TRUE(first.scheduler().SetSchedule(std::nullopt, ScheduleRule{900, 1}).ok());
    first.Stop();
  }
  Service second(o);
  std::vector<std::string> notices;
  ASSERT_EQ(second.Start(&notices), std::nullopt);
  std::optional<ScheduleRule> fleet = second.scheduler().FleetSchedule();
  ASSERT_TRUE(fleet);
  EXPECT_EQ(fleet->intervalSeconds, 900);
  std::vector<AgentSchedule> all = second.scheduler().Schedules();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].machine, "lab-1");
  EXPECT_EQ(all[0].intervalSeconds, 7200);
  EXPECT_EQ(all[0].slip, 0.5);
  EXPECT_FALSE(all[0].fleetWide);
  ASSERT_TRUE(all[0].nextStart);
  second.Stop();
}

}  // namespace
}  // namespace standin
