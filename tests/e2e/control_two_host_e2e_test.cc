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
using WallTime = std::chrono::system_clock::time_point;

// The time stamp of the stand-in's log line that holds at (UTC, to the
// millisecond); the epoch if there is none.
WallTime LogTime(const std::string& log, size_t at) {
  const size_t start = at == std::string::npos ? at : log.rfind('\n', at) + 1;  // npos + 1 = 0
  std::tm tm{};
  int ms = 0;
  if (start == std::string::npos ||
      std::sscanf(log.c_str() + start, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return {};
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ControlTwoHost, AnAgentBehindAPathThatDropsEverythingLeavesTheListWithinTwoPingPeriods) {
  constexpr int kPingPeriod = 2;
  e2e::TwoHosts hosts;
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  ASSERT_EQ(hosts.setupError(), "");
  e2e::Standin s(
      {"--listen", e2e::TwoHosts::kServer4, "--ping-period", std::to_string(kPingPeriod)},
      hosts.OnServer());
  const std::string logPath = s.stateDir() + "/state/requests.log";
  e2e::TempDir dir;
  const std::string creds = dir.path() + "/creds.json";
  std::ofstream(creds) << R"({"uname": "demo", "upassword": "demo"})";
  std::vector<std::string> args = hosts.OnClient();
  args.erase(args.begin());
  args.insert(args.end(), {PLOZCLI_BIN, "daemonmode", creds, "lab-dark", "-printlog"});
  e2e::Background agent(hosts.OnClient()[0], args, s.ClientEnv());
  ASSERT_TRUE(agent.WaitForOutput("Server responded with an ok")) << agent.Output() << s.Output();

  // While the path carries, an agent that answers stays period after
  // period. The path goes dark right after a pong, so that the next ping
  // is a whole period away: the longest the list can lag.
  const std::string pong = "lab-dark < pong";
  const auto until = Clock::now() + seconds(5 * kPingPeriod);
  while (Count(e2e::ReadFile(logPath), pong) < 2 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  nlohmann::json a = e2e::AgentNamed(s, "lab-dark");
  ASSERT_TRUE(a.is_object()) << s.Output();
  ASSERT_GE(a.value("pongs", 0), 2) << a.dump();
  EXPECT_EQ(a.value("logins", 0), 1) << a.dump();
  const int pongs = Count(e2e::ReadFile(logPath), pong);
  while (Count(e2e::ReadFile(logPath), pong) == pongs && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }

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
  while (e2e::AgentNamed(s, "lab-dark").is_object() && Clock::now() - dark < seconds(20)) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  const auto unlisted = std::chrono::duration_cast<milliseconds>(Clock::now() - dark);

  // From the agent's last sign of life to the close, by the log's time
  // stamps: the admin requests that watch for it may be slow on a loaded
  // machine.
  const std::string log = e2e::ReadFile(logPath);
  const size_t closedAt = log.find("connection of lab-dark at 198.18.0.2:");
  ASSERT_NE(closedAt, std::string::npos) << log;
  EXPECT_NE(log.find(" closed: nothing sent to it got through for 1000 ms", closedAt),
            std::string::npos)
      << log;
  const WallTime lastPong = LogTime(log, log.rfind(pong, closedAt));
  const WallTime closed = LogTime(log, closedAt);
  ASSERT_NE(lastPong, WallTime{}) << log;
  ASSERT_NE(closed, WallTime{}) << log;
  const auto stale = std::chrono::duration_cast<milliseconds>(closed - lastPong);
  std::cout << "closed " << stale.count() << " ms after the last pong, unlisted "
            << unlisted.count() << " ms after the path went dark (ping period " << kPingPeriod
            << " s)\n";
  EXPECT_LE(stale, seconds(2 * kPingPeriod)) << log;
  EXPECT_GE(stale, seconds(kPingPeriod)) << log;
  EXPECT_LE(unlisted, seconds(2 * kPingPeriod) + seconds(2));
}

}  // namespace
