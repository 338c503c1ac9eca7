#include "standin/fleet/scheduler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

constexpr int64_t kHour = 3600;
// A wall-clock hour boundary: slots of whole hours start here.
const WallClock::time_point kSlotStart{std::chrono::seconds(1'800'000'000 / kHour * kHour)};

// The scheduler with everything it talks to on clocks the test moves: the
// ledger as the service has it, a store in a fresh directory, and a control
// server that records each start it is asked to send.
class Fleet {
 public:
  explicit Fleet(std::vector<int64_t> servers = {1}, int testsPerServer = 1, int64_t timeScale = 1,
                 const std::string& dir = "")
      : servers_(std::move(servers)) {
    if (dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "sched-test-XXXXXX").string();
      dir_ = mkdtemp(tmpl.data());
      own_ = true;
    } else {
      dir_ = dir;
    }
    EXPECT_EQ(store_.Open(dir_ + "/db.sqlite"), std::nullopt);
    SchedulerConfig c;
    c.testsPerServer = testsPerServer;
    c.timeScale = timeScale;
    c.servers = [this] { return servers_; };
    c.sendStart = [this](const std::string& machine) {
      auto it = connection_.find(machine);
      if (it == connection_.end()) return false;
      ledger_.StartSent(it->second);
      sent_.push_back({machine, wall_});
      return true;
    };
    c.now = [this] { return wall_; };
    c.draw = [this] {
      if (draws_.empty()) return 0.5;
      double d = draws_.front();
      draws_.pop_front();
      return d;
    };
    scheduler_ = std::make_unique<Scheduler>(c, &store_, &ledger_);
    ledger_.SetOutcomes(scheduler_.get());
    EXPECT_EQ(scheduler_->Load(), std::nullopt);
  }
  ~Fleet() {
    scheduler_.reset();
    if (own_) std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

  // Each agent from an address of its own unless one is given.
  void LogIn(const std::string& machine, const std::string& address = "") {
    const uint64_t id = nextConnection_++;
    connection_[machine] = id;
    address_[machine] = address.empty() ? "198.18.0." + std::to_string(id) : address;
    ledger_.LoggedIn(id, "alice", machine, address_[machine] + ":1");
    scheduler_->LoggedIn(machine, "alice", address_[machine] + ":1");
  }
  void Leave(const std::string& machine) {
    ledger_.Left(connection_.at(machine));
    connection_.erase(machine);
    scheduler_->Left(machine);
  }
  // The agent's test authenticates, as the API would see it.
  uint64_t Claim(const std::string& machine) {
    std::optional<AgentLedger::Claim> c = ledger_.ClaimStart("alice", address_.at(machine));
    EXPECT_TRUE(c.has_value()) << machine;
    return c ? c->test : 0;
  }
  void Store(uint64_t test) { ledger_.ResultStored(test); }
  // Moves both clocks and runs the round that is due.
  void Pass(std::chrono::milliseconds d) {
    wall_ += d;
    steady_ += d;
    scheduler_->RunDue();
  }
  void At(WallClock::time_point t) {
    Pass(std::chrono::duration_cast<std::chrono::milliseconds>(t - wall_));
  }
  void Every(int64_t seconds, double slip = 1.0) {
    ASSERT_TRUE(scheduler_->SetSchedule(std::nullopt, ScheduleRule{seconds, slip}).ok());
  }
  void Own(const std::string& machine, int64_t seconds, double slip = 1.0) {
    ASSERT_TRUE(scheduler_->SetSchedule(machine, ScheduleRule{seconds, slip}).ok());
  }
  std::optional<AgentSchedule> ScheduleOf(const std::string& machine) {
    for (const AgentSchedule& s : scheduler_->Schedules()) {
      if (s.machine == machine) return s;
    }
    return std::nullopt;
  }
  // Machines sent a start, in order.
  std::vector<std::string> SentTo() const {
    std::vector<std::string> out;
    for (const auto& s : sent_) out.push_back(s.machine);
    return out;
  }

  struct Sent {
    std::string machine;
    WallClock::time_point at;
  };
  std::deque<double> draws_;
  std::vector<Sent> sent_;
  std::vector<int64_t> servers_;
  WallClock::time_point wall_ = kSlotStart;
  AgentLedger::Clock::time_point steady_{};
  std::unique_ptr<Scheduler> scheduler_;

 private:
  std::string dir_;
  bool own_ = false;
  standin::Store store_;
  AgentLedger ledger_{[this] { return steady_; }};
  std::map<std::string, uint64_t> connection_;
  std::map<std::string, std::string> address_;
  uint64_t nextConnection_ = 1;
};

// Where in the slot an agent's start falls: the draw's point of the slip's
// window, or of what is left of it for an agent planned late; past the
// window, the next slot. The time scale divides the interval.
TEST(SchedulerTest, AStartFallsAtItsDrawWithinTheSlip) {
  struct Case {
    const char* what;
    int64_t timeScale;
    double slip;
    std::chrono::seconds loginAfterSlotStart;
    double draw;
    std::chrono::milliseconds startAfterSlotStart;
  } cases[] = {
      {"at the slot's start, a quarter in", 1, 1, 0s, 0.25, 900s},
      {"a small slip", 1, 0.1, 0s, 0.5, 180s},
      {"late: the rest of the window", 1, 1, 1800s, 0.5, 2700s},
      {"late past a small slip: the next slot", 1, 0.25, 1800s, 0.5, 3600s + 450s},
      {"an hour scaled by 100", 100, 1, 0s, 0.5, 18s},
      {"scaled, late", 100, 0.5, 10s, 0.5, 14s},
  };
  for (const Case& c : cases) {
    Fleet f({1}, 1, c.timeScale);
    f.Every(kHour, c.slip);
    f.Pass(c.loginAfterSlotStart);
    f.draws_ = {c.draw};
    f.LogIn("lab-1");
    std::optional<AgentSchedule> s = f.ScheduleOf("lab-1");
    ASSERT_TRUE(s && s->nextStart) << c.what;
    EXPECT_EQ(*s->nextStart - kSlotStart, c.startAfterSlotStart) << c.what;
    EXPECT_TRUE(s->fleetWide) << c.what;
    f.At(*s->nextStart - 1ms);
    EXPECT_TRUE(f.sent_.empty()) << c.what;
    f.Pass(1ms);
    ASSERT_EQ(f.SentTo(), std::vector<std::string>{"lab-1"}) << c.what;
    EXPECT_EQ(f.ScheduleOf("lab-1")->started, 1u);
  }
}

// One start per slot and agent, at a point drawn anew in each slot; a
// fleet on one interval is spread over the slot.
TEST(SchedulerTest, EachAgentStartsOncePerSlotAtItsOwnPoint) {
  Fleet f({1, 2, 3, 4, 5, 6, 7, 8}, 1);
  f.Every(kHour);
  f.draws_ = {0.1, 0.6, 0.3, 0.9};
  for (const char* m : {"a", "b", "c", "d"}) f.LogIn(m);
  std::map<std::string, std::vector<int64_t>> secondsInSlot;
  for (int slot = 0; slot < 3; ++slot) {
    f.draws_ = {0.2, 0.7, 0.4, 0.95};  // the next slot's, drawn as each starts
    for (int minute = 0; minute < 60; ++minute) {
      f.Pass(60s);
      for (const Fleet::Sent& s : f.sent_) {
        const auto inSlot = std::chrono::duration_cast<std::chrono::seconds>(s.at - kSlotStart);
        secondsInSlot[s.machine].push_back(inSlot.count() - slot * kHour);
        f.Store(f.Claim(s.machine));
      }
      f.sent_.clear();
    }
  }
  // Started in every slot once, at the minute after its draw.
  const std::map<std::string, std::vector<int64_t>> want = {{"a", {360, 720, 720}},
                                                            {"b", {2160, 1440, 2520}},
                                                            {"c", {1080, 2520, 1440}},
                                                            {"d", {3240, 3420, 3420}}};
  EXPECT_EQ(secondsInSlot, want);
}

// Never more than N tests at once on a server, FIFO for the rest, none
// dropped; the server of an agent's last result is taken when it has room.
TEST(SchedulerTest, TestsWaitTheirTurnForAServerWithRoom) {
  struct Case {
    const char* what;
    std::vector<int64_t> servers;
    int perServer;
    size_t agents;
  } cases[] = {
      {"one server, one at a time", {1}, 1, 3},
      {"one server, two at a time", {1}, 2, 5},
      {"three servers", {1, 2, 3}, 1, 7},
      {"more room than agents", {1, 2}, 4, 3},
  };
  for (const Case& c : cases) {
    Fleet f(c.servers, c.perServer);
    f.Every(kHour, 0.001);  // all due within 3.6 s
    std::vector<std::string> names;
    for (size_t i = 0; i < c.agents; ++i) {
      names.push_back("m" + std::to_string(i));
      f.LogIn(names.back());
    }
    f.Pass(4s);
    std::map<std::string, uint64_t> running;
    std::vector<std::string> order;
    while (order.size() < c.agents) {
      for (const Fleet::Sent& s : f.sent_) {
        running[s.machine] = f.Claim(s.machine);
        order.push_back(s.machine);
      }
      f.sent_.clear();
      std::map<int64_t, int> load;
      for (const auto& [m, test] : running) ++load[*f.scheduler_->ReservedServer(m)];
      for (const auto& [server, n] : load) EXPECT_LE(n, c.perServer) << c.what;
      const size_t room = c.servers.size() * static_cast<size_t>(c.perServer);
      EXPECT_EQ(running.size(), std::min(room, c.agents - (order.size() - running.size())))
          << c.what;
      ASSERT_FALSE(running.empty()) << c.what << ": nothing runs, " << order.size() << " started";
      // The oldest running test stores its result; its server goes to the
      // next in the queue.
      f.Store(running.begin()->second);
      running.erase(running.begin());
      f.Pass(1ms);
    }
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, names) << c.what;
    EXPECT_EQ(f.scheduler_->counts().missed, 0u) << c.what;
  }
  // The last server again, when it is free.
  Fleet f({1, 2, 3}, 1);
  f.Own("lab-1", kHour, 0.001);
  f.LogIn("lab-1");
  f.Pass(4s);
  ASSERT_EQ(f.SentTo().size(), 1u);
  const int64_t first = *f.scheduler_->ReservedServer("lab-1");
  f.Store(f.Claim("lab-1"));
  EXPECT_EQ(f.scheduler_->ReservedServer("lab-1"), std::nullopt);
  f.servers_ = {3, 2, 1};  // the least used first in the list
  f.Pass(std::chrono::seconds(kHour));
  ASSERT_EQ(f.SentTo().size(), 2u);
  EXPECT_EQ(f.scheduler_->ReservedServer("lab-1"), first);
}

// A wait that runs past its slot is not doubled by the next slot: that
// slot's turn is counted missed, and the start still goes out once.
TEST(SchedulerTest, AWaitPastItsSlotIsNotDoubled) {
  Fleet f({1}, 1);
  // Slots shorter than the time a test may take to store its result.
  f.Every(600, 0.01);
  f.draws_ = {0, 0.5};
  f.LogIn("first");
  f.LogIn("second");
  f.Pass(4s);
  ASSERT_EQ(f.SentTo(), std::vector<std::string>{"first"});
  const uint64_t test = f.Claim("first");
  f.Pass(600s);  // the next slot: both still in hand
  EXPECT_EQ(f.SentTo(), std::vector<std::string>{"first"});
  EXPECT_EQ(f.ScheduleOf("first")->missed, 1u);
  EXPECT_EQ(f.ScheduleOf("second")->missed, 1u);
  f.Store(test);
  f.Pass(1ms);
  EXPECT_EQ(f.SentTo(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(f.scheduler_->counts().scheduledStarts, 2u);
  EXPECT_EQ(f.scheduler_->counts().missed, 2u);
}

// A scheduled test that could not run is counted, per agent and in all.
TEST(SchedulerTest, ATestThatCouldNotRunIsCountedMissed) {
  struct Case {
    const char* what;
    std::function<void(Fleet&)> meanwhile;  // between the login and its time
    std::function<void(Fleet&)> after;      // once the start is due
    uint64_t started;
    bool serverKept;  // for a start still in hand
  } cases[] = {
      {"gone at its time", [](Fleet& f) { f.Leave("lab-1"); }, [](Fleet&) {}, 0, false},
      {"busy with a start of the operator's",
       [](Fleet& f) {
         EXPECT_EQ(f.scheduler_->StartNow("lab-1"), StartAnswer::kSent);
         f.Claim("lab-1");
       },
       [](Fleet&) {}, 0, true},
      {"a start no test answered", [](Fleet&) {},
       [](Fleet& f) {
         f.Pass(std::chrono::duration_cast<std::chrono::milliseconds>(AgentLedger::kClaimWindow));
       },
       1, false},
      {"a test that stored no result", [](Fleet&) {},
       [](Fleet& f) {
         f.Claim("lab-1");
         f.Pass(std::chrono::duration_cast<std::chrono::milliseconds>(AgentLedger::kResultWindow));
       },
       1, false},
  };
  for (const Case& c : cases) {
    Fleet f({1}, 1);
    f.draws_ = {0.1};  // at 6 minutes, within a test's windows
    f.Own("lab-1", kHour);
    f.LogIn("lab-1");
    c.meanwhile(f);
    f.Pass(400s);
    c.after(f);
    std::optional<AgentSchedule> s = f.ScheduleOf("lab-1");
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->missed, 1u) << c.what;
    EXPECT_EQ(s->started, c.started) << c.what;
    EXPECT_EQ(f.scheduler_->counts().missed, 1u) << c.what;
    // A test that ended gave its server back.
    EXPECT_EQ(f.scheduler_->ReservedServer("lab-1").has_value(), c.serverKept) << c.what;
  }
}

// The operator's start: answered as it went, and kept off a full server.
TEST(SchedulerTest, AStartNowIsAnsweredAsItWent) {
  Fleet f({1}, 1);
  EXPECT_EQ(f.scheduler_->StartNow("lab-1"), StartAnswer::kNotConnected);
  f.LogIn("lab-1");
  f.LogIn("lab-2");
  EXPECT_EQ(f.scheduler_->StartNow("lab-1"), StartAnswer::kSent);
  EXPECT_EQ(f.scheduler_->StartNow("lab-1"), StartAnswer::kBusy);
  EXPECT_EQ(f.scheduler_->StartNow("lab-2"), StartAnswer::kQueued);
  EXPECT_EQ(f.scheduler_->StartNow("lab-2"), StartAnswer::kBusy);
  f.Store(f.Claim("lab-1"));
  f.Pass(1ms);
  EXPECT_EQ(f.SentTo(), (std::vector<std::string>{"lab-1", "lab-2"}));
  f.Leave("lab-1");
  EXPECT_EQ(f.scheduler_->StartNow("lab-1"), StartAnswer::kNotConnected);
  // Not scheduled tests: nothing counted.
  EXPECT_EQ(f.scheduler_->counts().scheduledStarts, 0u);
}

// Agents of one account behind one address: a test is tied to its start by
// account and address, so the next start there waits for the claim of the
// last, and not for its result; elsewhere the queue goes on meanwhile.
TEST(SchedulerTest, AgentsBehindOneAddressAreStartedOneClaimAtATime) {
  Fleet f({1, 2, 3}, 1);
  f.LogIn("office-1", "198.18.5.5");
  f.LogIn("office-2", "198.18.5.5");
  f.LogIn("home", "198.18.6.6");
  EXPECT_EQ(f.scheduler_->StartNow("office-1"), StartAnswer::kSent);
  EXPECT_EQ(f.scheduler_->StartNow("office-2"), StartAnswer::kQueued);
  EXPECT_EQ(f.scheduler_->StartNow("home"), StartAnswer::kSent);
  const uint64_t first = f.Claim("office-1");
  f.Pass(1ms);
  EXPECT_EQ(f.SentTo(), (std::vector<std::string>{"office-1", "home", "office-2"}));
  const uint64_t second = f.Claim("office-2");
  EXPECT_NE(first, second);
  // Both run at once, each on a server of its own.
  EXPECT_NE(f.scheduler_->ReservedServer("office-1"), f.scheduler_->ReservedServer("office-2"));
  // A start nothing claims frees the address when it is given up.
  f.Store(first);
  f.Store(second);
  f.Pass(1ms);
  EXPECT_EQ(f.scheduler_->StartNow("office-1"), StartAnswer::kSent);
  EXPECT_EQ(f.scheduler_->StartNow("office-2"), StartAnswer::kQueued);
  f.Pass(std::chrono::duration_cast<std::chrono::milliseconds>(AgentLedger::kClaimWindow));
  EXPECT_EQ(f.SentTo().back(), "office-2");
}

// The schedule and each agent's turn outlive the scheduler: an agent
// started in this slot is not started again in it after a restart, and one
// that was not is planned within what is left of the window, not at once.
TEST(SchedulerTest, ARestartKeepsTheSchedulesAndTheTurns) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sched-restart-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  WallClock::time_point stopped;
  {
    Fleet f({1, 2}, 1, 1, dir);
    f.Every(kHour, 0.5);
    f.Own("lab-2", 2 * kHour);
    f.draws_ = {0.1, 0.9};
    f.LogIn("early");  // due at 180 s
    f.LogIn("late");   // due at 1620 s
    f.Pass(600s);
    ASSERT_EQ(f.SentTo(), std::vector<std::string>{"early"});
    stopped = f.wall_;
  }
  Fleet f({1, 2}, 1, 1, dir);
  f.wall_ = stopped + 60s;
  f.draws_ = {0.5, 0.5};
  f.LogIn("early");
  f.LogIn("late");
  std::optional<AgentSchedule> early = f.ScheduleOf("early"), late = f.ScheduleOf("late"),
                               own = f.ScheduleOf("lab-2");
  ASSERT_TRUE(early && late && own);
  EXPECT_EQ(*early->nextStart, kSlotStart + 3600s + 900s);  // the next slot's
  // The rest of the window, 660 s to 1800 s, at its middle.
  EXPECT_EQ(*late->nextStart, kSlotStart + 1230s);
  EXPECT_EQ(own->intervalSeconds, 2 * kHour);
  EXPECT_FALSE(own->fleetWide);
  f.Pass(std::chrono::seconds(kHour));
  EXPECT_EQ(f.SentTo(), std::vector<std::string>{"late"});
  std::filesystem::remove_all(dir);
}

// Off: the fleet-wide schedule stops covering the agents that have none of
// their own, and the machine's own schedule gives way to the fleet's.
TEST(SchedulerTest, OffEndsOneScheduleAndLeavesTheOthers) {
  Fleet f({1, 2}, 1);
  f.Every(kHour);
  f.Own("lab-2", 2 * kHour);
  f.LogIn("lab-1");
  f.LogIn("lab-2");
  ploz::ErrorOr<bool> had = f.scheduler_->SetSchedule(std::nullopt, std::nullopt);
  ASSERT_TRUE(had.ok());
  EXPECT_TRUE(had.value());
  EXPECT_EQ(f.ScheduleOf("lab-1"), std::nullopt);
  ASSERT_TRUE(f.ScheduleOf("lab-2"));
  f.Every(kHour);
  had = f.scheduler_->SetSchedule(std::string("lab-2"), std::nullopt);
  ASSERT_TRUE(had.ok());
  EXPECT_TRUE(had.value());
  ASSERT_TRUE(f.ScheduleOf("lab-2"));
  EXPECT_TRUE(f.ScheduleOf("lab-2")->fleetWide);
  had = f.scheduler_->SetSchedule(std::string("lab-2"), std::nullopt);
  ASSERT_TRUE(had.ok());
  EXPECT_FALSE(had.value());
}

// Off takes back the scheduled starts still waiting for a server, and only
// those: a test that runs goes on, an agent with a schedule of its own keeps
// its turn, and an operator's start still waits its turn.
TEST(SchedulerTest, OffTakesBackTheScheduledStartsThatStillWait) {
  Fleet f({1}, 1);
  f.Every(kHour, 0.5);  // due in the first half hour; each draw is the middle
  f.LogIn("runs");      // due at 15 min
  f.Pass(16min);
  ASSERT_EQ(f.SentTo(), std::vector<std::string>{"runs"});
  const uint64_t test = f.Claim("runs");
  f.sent_.clear();
  f.LogIn("waits");  // planned late: the middle of what is left, 23 min
  f.Pass(2min);
  f.Own("own", kHour, 0.5);
  f.LogIn("own");  // 24 min
  f.Pass(10min);
  ASSERT_TRUE(f.SentTo().empty());  // both wait for the one server
  ASSERT_TRUE(f.scheduler_->SetSchedule(std::nullopt, std::nullopt).ok());
  EXPECT_EQ(f.scheduler_->StartNow("waits"), StartAnswer::kQueued);
  f.Store(test);
  f.Pass(1ms);
  std::vector<std::string> order;
  for (int i = 0; i < 3 && !f.sent_.empty(); ++i) {
    const std::string m = f.sent_.front().machine;
    order.push_back(m);
    f.sent_.clear();
    f.Store(f.Claim(m));
    f.Pass(1ms);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"own", "waits"}));
  EXPECT_EQ(f.scheduler_->counts().missed, 0u);
}

}  // namespace
}  // namespace standin
