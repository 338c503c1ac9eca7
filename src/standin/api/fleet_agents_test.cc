// Which agents the fleet's pages, API and metrics list, from the ledger,
// the store and the schedules together.
#include "standin/api/fleet_agents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "standin/store/secrets.h"

namespace standin {
namespace {

// Joins a real store in a temporary directory with a real ledger. The schedules start unset, which
// KnownAgents takes as no scheduler.
class FleetAgentsTest : public ::testing::Test {
 protected:
  FleetAgentsTest() {
    // The random suffix keeps test runs at the same time out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("fleet-agents-" + RandomHex(6));
    std::filesystem::create_directories(dir_);
    EXPECT_EQ(store_.Open((dir_ / "standin.db").string()), std::nullopt);
    api_.store = &store_;
    api_.ledger = &ledger_;
  }
  ~FleetAgentsTest() override { std::filesystem::remove_all(dir_); }

  // Stores a result with the least that the listing needs. The creation time is not set here, yet
  // the first test expects a full time text for a stored agent, so it relies on the store to
  // supply one.
  void Result(const std::string& account, const std::string& machine, const std::string& address) {
    StoredResult r;
    r.account = account;
    r.machine = machine;
    r.address = address;
    r.document = "{}";
    ASSERT_EQ(store_.InsertResult(&r), std::nullopt);
  }

  // An ASSERT cannot be used in a function that returns a value, so a failed call is recorded and
  // continues with an empty list.
  std::vector<FleetAgent> Known(const std::optional<std::string>& account) {
    ploz::ErrorOr<std::vector<FleetAgent>> agents = KnownAgents(api_, account);
    EXPECT_TRUE(agents.ok());
    return agents.ok() ? agents.value() : std::vector<FleetAgent>{};
  }

  std::filesystem::path dir_;
  Store store_;
  AgentLedger ledger_;
  FleetApi api_;
};

// Three of alice's agents cover the three kinds of sighting. The name "both" exists under two
// accounts and must stay two agents, and the result without a machine must add none.
TEST_F(FleetAgentsTest, EveryKnownAgentOnceWithWhereAndWhenItWasLastSeen) {
  Result("alice", "stored", "198.18.0.9");
  Result("alice", "both", "198.18.0.8");
  Result("alice", "", "198.18.0.7");  // a normal run: no agent
  Result("bob", "both", "198.18.1.8");
  ledger_.LoggedIn(1, "alice", "both", "198.18.0.2:5");
  // The first argument ties a login to its later Left call. The address is given with its port,
  // and for IPv6 in brackets, but is expected back as the bare address.
  ledger_.LoggedIn(2, "alice", "left", "[2001:db8::3]:5");
  ledger_.Left(2);
  ledger_.LoggedIn(3, "bob", "bench", "198.18.1.1:5");

  std::vector<FleetAgent> all = Known(std::nullopt);
  std::vector<std::string> names;
  for (const FleetAgent& a : all) names.push_back(a.account + "/" + a.machine);
  EXPECT_EQ(names, (std::vector<std::string>{"alice/both", "alice/left", "alice/stored",
                                             "bob/bench", "bob/both"}));

  // In order of machine name, as KnownAgents returns them, since the loop below pairs the two
  // lists by index. For "both", the connection's address must win over the stored result's
  // 198.18.0.8.
  struct Want {
    const char* machine;
    bool connected;
    const char* address;
    SeenBy seenBy;
    bool last;
  } want[] = {
      {"both", true, "198.18.0.2", SeenBy::kConnected, true},
      {"left", false, "2001:db8::3", SeenBy::kLedger, false},
      {"stored", false, "198.18.0.9", SeenBy::kLastResult, true},
  };
  std::vector<FleetAgent> alices = Known("alice");
  ASSERT_EQ(alices.size(), 3u);
  for (size_t i = 0; i < alices.size(); ++i) {
    const FleetAgent& a = alices[i];
    SCOPED_TRACE(a.machine);
    EXPECT_EQ(a.account, "alice");
    EXPECT_EQ(a.machine, want[i].machine);
    EXPECT_EQ(a.connected, want[i].connected);
    EXPECT_EQ(a.address, want[i].address);
    EXPECT_EQ(a.seenBy, want[i].seenBy);
    EXPECT_EQ(a.last.has_value(), want[i].last);
    EXPECT_FALSE(a.schedule.has_value());  // no scheduler
    // A UTC text to the second, such as 2027-01-01T19:00:00Z, has 20 characters.
    EXPECT_EQ(a.lastSeen.size(), 20u) << a.lastSeen;
    if (a.last) {
      // Texts of this one fixed form sort in time order, so comparing them as strings is enough.
      EXPECT_LE(a.last->created, a.lastSeen);
    }
    EXPECT_EQ(a.connectedSince.empty(), !a.connected);
  }
}

// A schedule names a machine: it goes to every agent known by that name,
// and one for a name no agent is known by adds no agent to anyone's list.
TEST_F(FleetAgentsTest, SchedulesGoToTheAgentsOfTheirName) {
  Result("alice", "lab-1", "198.18.0.9");
  Result("bob", "lab-1", "198.18.1.9");
  ledger_.LoggedIn(1, "alice", "lab-2", "198.18.0.2:5");
  AgentSchedule hourly;
  hourly.machine = "lab-1";
  hourly.intervalSeconds = 3600;
  hourly.slip = 0.25;
  // 1798761600 is the start of 2027 in UTC; the remaining 68400 seconds are 19 hours, hence the
  // 19:00:00 expected below.
  hourly.nextStart = std::chrono::system_clock::from_time_t(1798830000);
  hourly.started = 4;
  hourly.missed = 1;
  // No account is set on either schedule, so both are matched by machine name. This one matches
  // nobody, and the list must stay at three agents.
  AgentSchedule stranger;
  stranger.machine = "nobody-yet";
  stranger.intervalSeconds = 60;
  api_.schedules = [&] { return std::vector<AgentSchedule>{hourly, stranger}; };

  std::vector<FleetAgent> all = Known(std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  for (const FleetAgent& a : all) {
    SCOPED_TRACE(a.account + "/" + a.machine);
    ASSERT_EQ(a.schedule.has_value(), a.machine == "lab-1");
    if (!a.schedule) continue;
    EXPECT_EQ(a.schedule->intervalSeconds, 3600);
    EXPECT_EQ(a.schedule->slip, 0.25);
    EXPECT_EQ(a.schedule->nextStart, "2027-01-01T19:00:00Z");
    EXPECT_EQ(a.schedule->started, 4u);
    EXPECT_EQ(a.schedule->missed, 1u);
  }

  // A scheduler that has none.
  api_.schedules = [] { return std::vector<AgentSchedule>{}; };
  // A scheduler with an empty list must give the same result as no scheduler at all.
  for (const FleetAgent& a : Known("alice")) EXPECT_FALSE(a.schedule.has_value()) << a.machine;
}

}  // namespace
}  // namespace standin
