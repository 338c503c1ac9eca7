// The schedules of the fleet: when each agent's next test falls, and the
// turn it waits for on a test server.
//
// Every interval is a slot aligned to the wall clock. An agent's start
// falls at a point drawn for it in each slot, within the slot's first slip
// part, so a fleet on one interval spreads out; an agent has one turn per
// slot, also across a restart (the store keeps the end of its last one). A
// turn that comes due joins one queue, first come first served, and leaves
// it when a listed test server has fewer than testsPerServer tests: the
// agent is sent "start", and the test that claims the start (AgentLedger)
// is offered that server alone. The server is the test's until its result
// is stored or the ledger gives the test up.
//
// One thread waits for the earliest due turn; the turns are kept ordered by
// time, so a round costs what comes due, not the size of the fleet.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "standin/fleet/agent_ledger.h"
#include "standin/fleet/agent_schedule.h"
#include "standin/fleet/schedule_slots.h"
#include "standin/store/store.h"

namespace standin {

struct SchedulerConfig {
  int testsPerServer = 1;
  // Divides every interval (PLOZ_STANDIN_TIME_SCALE).
  int64_t timeScale = 1;
  // The ids of the test servers a server list offers now.
  std::function<std::vector<int64_t>()> servers;
  // Sends "start" to the agent logged in as machine; false when it could
  // not be sent (no such agent).
  std::function<bool(const std::string& machine)> sendStart;
  std::function<void(const std::string& line)> log;
  // The wall clock of the slots; tests hand in their own.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // A uniform draw in [0, 1) for each agent in each slot; unset: a random
  // engine seeded from the system.
  std::function<double()> draw;
};

enum class StartAnswer {
  kSent,          // "start" went out, with a test server kept for the test
  kQueued,        // waiting for a test server
  kBusy,          // a start waits for its test, or the test runs
  kNotConnected,  // no agent is logged in as the machine
};

class Scheduler final : public TestOutcomes {
 public:
  // store and ledger outlive the scheduler; the ledger's outcomes must be
  // sent here (AgentLedger::SetOutcomes).
  Scheduler(SchedulerConfig config, Store* store, AgentLedger* ledger);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Reads the schedules and the agents' last turns from the store.
  [[nodiscard]] std::optional<ploz::Error> Load();
  // The thread that runs the rounds at their times.
  void Start();
  void Stop();

  // machine: nullopt for the fleet-wide schedule; rule: nullopt for off.
  // Kept in the store first. The answer says whether there was one before.
  ploz::ErrorOr<bool> SetSchedule(const std::optional<std::string>& machine,
                                  const std::optional<ScheduleRule>& rule);
  std::optional<ScheduleRule> FleetSchedule();

  // A start asked for now (the admin's): it waits for a server like a
  // scheduled one, but is no scheduled test.
  StartAnswer StartNow(const std::string& machine);

  // From the control server; peer as the control server names it.
  void LoggedIn(const std::string& machine, const std::string& account, const std::string& peer);
  void Left(const std::string& machine);
  // From the ledger.
  void TestClaimed(const std::string& machine, uint64_t test) override;
  void TestEnded(const std::string& machine, uint64_t test, bool stored) override;

  // The test server kept for machine's start or test, if any.
  std::optional<int64_t> ReservedServer(const std::string& machine);
  // Every agent a schedule covers, and those it covered since the start.
  std::vector<AgentSchedule> Schedules();
  struct Counts {
    uint64_t scheduledStarts = 0;  // scheduled starts sent
    uint64_t missed = 0;           // scheduled tests that could not run
  };
  Counts counts();

  // One round: each turn due by now is taken or counted missed, and waiting
  // starts that find a server are sent. The time of the next due turn.
  std::optional<std::chrono::system_clock::time_point> RunDue();

 private:
  enum class State : uint8_t {
    kIdle,
    kWaiting,  // in the queue for a server
    kSending,  // a server kept, "start" on its way
    kRunning,  // sent; until its test ends
  };
  struct Agent {
    const std::string* machine = nullptr;  // the key of agents_
    std::string account;
    std::string address;  // of its login, as the API sees a test's
    std::optional<ScheduleRule> own;
    bool connected = false;
    State state = State::kIdle;
    bool scheduled = false;        // the start in hand is a scheduled one
    int64_t doneUntilMs = 0;       // end of the slot of its last turn
    std::optional<int64_t> dueMs;  // its next turn, in due_
    int64_t dueSlotEndMs = 0;
    uint64_t waitTicket = 0;  // which queue entry is its own
    uint64_t test = 0;        // the claimed test
    int64_t server = 0;       // kept while sending or running
    int64_t lastServer = 0;   // of its last stored result
    uint64_t started = 0;
    uint64_t missed = 0;
  };

  int64_t NowMs() const;
  Agent& AgentLocked(const std::string& machine) REQUIRES(mu_);
  std::optional<ScheduleRule> RuleLocked(const Agent& a) const REQUIRES(mu_);
  // Plans a's next turn from nowMs on, or none when no schedule covers it.
  void PlanLocked(Agent& a, int64_t nowMs) REQUIRES(mu_);
  void UnplanLocked(Agent& a) REQUIRES(mu_);
  void MissLocked(Agent& a, const std::string& why) REQUIRES(mu_);
  void ReleaseLocked(Agent& a) REQUIRES(mu_);
  // A start that no test claimed yet, of a's account from a's address.
  void CountUnclaimedLocked(const Agent& a, int delta) REQUIRES(mu_);
  bool UnclaimedBesideLocked(const Agent& a) const REQUIRES(mu_);
  // Sends the starts of the queue's head while servers have room.
  void Dispatch() EXCLUDES(mu_);
  void Loop();
  void Log(const std::string& line) const {
    if (config_.log) config_.log(line);
  }

  const SchedulerConfig config_;
  Store* const store_;
  AgentLedger* const ledger_;
  ploz::Mutex mu_;
  ploz::CondVar cv_{&mu_};
  std::mt19937_64 random_ GUARDED_BY(mu_);
  std::optional<ScheduleRule> fleet_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Agent> agents_ GUARDED_BY(mu_);
  std::set<std::pair<int64_t, Agent*>> due_ GUARDED_BY(mu_);
  std::deque<std::pair<Agent*, uint64_t>> queue_ GUARDED_BY(mu_);  // with its ticket
  uint64_t nextTicket_ GUARDED_BY(mu_) = 1;
  std::map<int64_t, int> inUse_ GUARDED_BY(mu_);  // by server id
  int outstanding_ GUARDED_BY(mu_) = 0;           // agents sending or running
  // Starts not yet claimed, by account and address: a test is tied to its
  // start by these alone, so two at once from one address and account
  // would be neither's.
  std::map<std::pair<std::string, std::string>, int> unclaimed_ GUARDED_BY(mu_);
  Counts counts_ GUARDED_BY(mu_);
  bool wake_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace standin
