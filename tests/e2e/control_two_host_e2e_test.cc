// An agent whose path to the control server starts dropping every packet:
// the server must notice from the silence of TCP alone and take the agent
// off its list within two ping periods.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agents_testing.h"
#include "e2e/harness.h"
#include "e2e/two_hosts_testing.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(ControlTwoHost, AnAgentBehindAPathThatDropsEverythingLeavesTheListWithinTwoPingPeriods) {
  constexpr int kPingPeriod = 1;
  e2e::TwoHosts hosts;
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  ASSERT_EQ(hosts.setupError(), "");
  e2e::Standin s(
      {"--listen", e2e::TwoHosts::kServer4, "--ping-period", std::to_string(kPingPeriod)},
      hosts.OnServer());
  e2e::TempDir dir;
  const std::string creds = dir.path() + "/creds.json";
  std::ofstream(creds) << R"({"uname": "demo", "upassword": "demo"})";
  std::vector<std::string> args = hosts.OnClient();
  args.erase(args.begin());
  args.insert(args.end(), {PLOZCLI_BIN, "daemonmode", creds, "lab-dark", "-printlog"});
  e2e::Background agent(hosts.OnClient()[0], args, s.ClientEnv());
  ASSERT_TRUE(agent.WaitForOutput("Server responded with an ok")) << agent.Output() << s.Output();

  // While the path carries, an agent that answers stays however many
  // periods pass.
  std::this_thread::sleep_for(seconds(3 * kPingPeriod));
  nlohmann::json a = e2e::AgentNamed(s, "lab-dark");
  ASSERT_TRUE(a.is_object()) << s.Output();
  EXPECT_GE(a.value("pongs", 0), 2) << a.dump();
  EXPECT_EQ(a.value("logins", 0), 1) << a.dump();

  // The agent's host now drops everything, both ways, without a word.
  std::vector<std::string> nft = hosts.OnClient();
  nft.erase(nft.begin());
  nft.insert(nft.end(),
             {"nft",
              "add table inet dark; "
              "add chain inet dark in { type filter hook input priority 0; policy drop; }; "
              "add chain inet dark out { type filter hook output priority 0; policy drop; }"});
  e2e::ProcessResult r = e2e::RunProcess(hosts.OnClient()[0], nft, {}, seconds(30));
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  const auto dark = Clock::now();
  const auto darkWall = std::chrono::system_clock::now();
  while (e2e::AgentNamed(s, "lab-dark").is_object() && Clock::now() - dark < seconds(20)) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  const auto unlisted = std::chrono::duration_cast<milliseconds>(Clock::now() - dark);
  // When the server closed it, from its log's time stamp: the admin
  // requests that watch for it may be slow on a loaded machine.
  const std::string log = e2e::ReadFile(s.stateDir() + "/state/requests.log");
  const std::string why = "connection of lab-dark at 198.18.0.2:";
  const size_t at = log.find(why);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(" closed: nothing sent to it got through for 800 ms", at), std::string::npos)
      << log;
  const size_t lineStart = log.rfind('\n', at) + 1;  // npos + 1: the first line
  std::tm tm{};
  int ms = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + lineStart, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms),
            7)
      << log.substr(lineStart, 40);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const auto closedWall = std::chrono::system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
  const auto closed = std::chrono::duration_cast<milliseconds>(closedWall - darkWall);
  std::cout << "closed " << closed.count() << " ms and unlisted " << unlisted.count()
            << " ms after the path went dark (ping period " << kPingPeriod << " s)\n";
  // Two periods, and the log's millisecond; the list follows at once.
  EXPECT_LE(closed, seconds(2 * kPingPeriod) + milliseconds(1)) << log;
  EXPECT_LE(unlisted, seconds(2 * kPingPeriod) + seconds(2));
}

}  // namespace
