#include "standin/fleet/agent_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace standin {
namespace {

using namespace std::chrono_literals;

// A ledger on a clock the test moves.
struct Fixture {
  AgentLedger::Clock::time_point now{};
  AgentLedger ledger{[this] { return now; }};
};

TEST(AgentLedgerTest, AStartIsClaimedByItsAgentsAccountAndAddressOnly) {
  struct Login {
    uint64_t connection;
    const char* account;
    const char* machine;
    const char* peer;
  };
  struct Case {
    const char* what;
    std::vector<Login> logins;
    std::vector<uint64_t> started;  // connections sent a start
    std::chrono::seconds wait;
    const char* account;  // of the test that authenticates
    const char* address;
    std::optional<std::string> machine;  // claimed, or none
  } cases[] = {
      {"the agent's test",
       {{7, "alice", "lab-1", "198.18.0.2:40000"}},
       {7},
       1s,
       "alice",
       "198.18.0.2",
       "lab-1"},
      {"an IPv6 agent, the API seeing it bare",
       {{7, "alice", "lab-6", "[2001:db8::2]:40000"}},
       {7},
       1s,
       "alice",
       "2001:db8::2",
       "lab-6"},
      {"an IPv4 agent, the API seeing it mapped",
       {{7, "alice", "lab-1", "198.18.0.2:1"}},
       {7},
       1s,
       "alice",
       "::ffff:198.18.0.2",
       "lab-1"},
      {"another account from the agent's address",
       {{7, "alice", "lab-1", "198.18.0.2:1"}},
       {7},
       1s,
       "bob",
       "198.18.0.2",
       std::nullopt},
      {"an API key from the agent's address",
       {{7, "alice", "lab-1", "198.18.0.2:1"}},
       {7},
       1s,
       "",
       "198.18.0.2",
       std::nullopt},
      {"the account from another address",
       {{7, "alice", "lab-1", "198.18.0.2:1"}},
       {7},
       1s,
       "alice",
       "198.18.0.3",
       std::nullopt},
      {"no start sent",
       {{7, "alice", "lab-1", "198.18.0.2:1"}},
       {},
       1s,
       "alice",
       "198.18.0.2",
       std::nullopt},
      {"a start too old",
       {{7, "alice", "lab-1", "198.18.0.2:1"}},
       {7},
       121s,
       "alice",
       "198.18.0.2",
       std::nullopt},
      {"two agents of one account behind one address",
       {{7, "alice", "lab-1", "198.18.0.2:1"}, {8, "alice", "lab-2", "198.18.0.2:2"}},
       {7, 8},
       1s,
       "alice",
       "198.18.0.2",
       std::nullopt},
      {"two agents, one started",
       {{7, "alice", "lab-1", "198.18.0.2:1"}, {8, "alice", "lab-2", "198.18.0.2:2"}},
       {8},
       1s,
       "alice",
       "198.18.0.2",
       "lab-2"},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const Login& l : c.logins) f.ledger.LoggedIn(l.connection, l.account, l.machine, l.peer);
    for (uint64_t conn : c.started) f.ledger.StartSent(conn);
    f.now += c.wait;
    std::optional<AgentLedger::Claim> claim = f.ledger.ClaimStart(c.account, c.address);
    EXPECT_EQ(claim ? std::optional(claim->machine) : std::nullopt, c.machine) << c.what;
    if (claim) {
      // One start, one test.
      EXPECT_EQ(f.ledger.ClaimStart(c.account, c.address).has_value(), false) << c.what;
    }
  }
}

// Started, finished and failed add up: a test that stores its result
// finished; a start nothing claims, a claim without a result and a start
// that a busy agent ignored failed.
TEST(AgentLedgerTest, EveryStartEndsFinishedOrFailed) {
  Fixture f;
  f.ledger.LoggedIn(1, "alice", "lab-1", "198.18.0.2:1");
  f.ledger.LoggedIn(2, "alice", "lab-2", "198.18.0.3:1");
  f.ledger.StartSent(1);
  std::optional<AgentLedger::Claim> a = f.ledger.ClaimStart("alice", "198.18.0.2");
  ASSERT_TRUE(a.has_value());
  f.ledger.ResultStored(a->test);
  f.ledger.ResultStored(0);  // a normal run

  f.ledger.StartSent(2);  // never claimed
  f.ledger.StartSent(1);
  std::optional<AgentLedger::Claim> b = f.ledger.ClaimStart("alice", "198.18.0.2");
  ASSERT_TRUE(b.has_value());  // never stores a result
  f.ledger.StartSent(1);
  f.ledger.StartSent(1);  // sent while busy
  std::optional<AgentLedger::Claim> c = f.ledger.ClaimStart("alice", "198.18.0.2");
  ASSERT_TRUE(c.has_value());
  f.ledger.ResultStored(c->test);
  f.ledger.ResultStored(c->test);  // a second post of one test finishes nothing more

  AgentLedger::Counts n = f.ledger.counts();
  EXPECT_EQ(n.testsStarted, 5u);
  EXPECT_EQ(n.testsFinished, 2u);
  EXPECT_EQ(n.testsFailed, 1u);  // the ignored start
  EXPECT_EQ(n.resultsStored, 4u);

  f.now += AgentLedger::kClaimWindow;
  EXPECT_EQ(f.ledger.counts().testsFailed, 2u);  // lab-2's start
  f.now += AgentLedger::kResultWindow;
  EXPECT_EQ(f.ledger.counts().testsFailed, 3u);  // b
  EXPECT_EQ(f.ledger.counts().testsFinished, 2u);
}

TEST(AgentLedgerTest, ConnectedAgentsFollowLoginsAndEnds) {
  Fixture f;
  f.ledger.LoggedIn(1, "alice", "lab-1", "198.18.0.2:1");
  f.ledger.LoggedIn(2, "bob", "lab-1", "[2001:db8::5]:9");
  f.ledger.Left(1);
  f.ledger.Left(1);       // told twice: one drop
  f.ledger.Left(3);       // never logged in
  f.ledger.StartSent(1);  // to a connection gone
  std::vector<AgentLedger::Connected> agents = f.ledger.ConnectedAgents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].account, "bob");
  EXPECT_EQ(agents[0].address, "2001:db8::5");
  AgentLedger::Counts n = f.ledger.counts();
  EXPECT_EQ(n.logins, 2u);
  EXPECT_EQ(n.drops, 1u);
  EXPECT_EQ(n.agentsConnected, 1u);
  EXPECT_EQ(n.testsStarted, 0u);
}

// An agent that left is remembered where and when it was last seen, once
// per machine name however often it comes and goes, and forgotten when
// the name logs in again.
TEST(AgentLedgerTest, DepartedAgentsAreKeptOncePerName) {
  Fixture f;
  const auto before = std::chrono::system_clock::now();
  for (uint64_t conn = 1; conn <= 100; ++conn) {
    f.ledger.LoggedIn(conn, "alice", "lab-1", "198.18.0." + std::to_string(conn % 7) + ":1");
    f.ledger.Left(conn);
  }
  f.ledger.LoggedIn(200, "alice", "lab-2", "[2001:db8::2]:1");
  f.ledger.LoggedIn(201, "bob", "bench", "198.18.1.1:1");
  f.ledger.Left(200);
  f.ledger.Left(200);  // told twice: kept once, as first told
  std::vector<AgentLedger::Departed> gone = f.ledger.DepartedAgents();
  std::sort(gone.begin(), gone.end(),
            [](const auto& a, const auto& b) { return a.machine < b.machine; });
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].machine, "lab-1");
  EXPECT_EQ(gone[0].account, "alice");
  EXPECT_EQ(gone[0].address, "198.18.0.2");  // the last of the hundred logins
  EXPECT_GE(gone[0].left, before);
  EXPECT_LE(gone[0].left, std::chrono::system_clock::now());
  EXPECT_EQ(gone[1].machine, "lab-2");
  EXPECT_EQ(gone[1].address, "2001:db8::2");
  EXPECT_EQ(f.ledger.ConnectedAgents().size(), 1u);

  // The name back, under another account: no longer departed.
  f.ledger.LoggedIn(300, "bob", "lab-1", "198.18.1.2:1");
  gone = f.ledger.DepartedAgents();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].machine, "lab-2");
}

}  // namespace
}  // namespace standin
