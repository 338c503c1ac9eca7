#include "standin/fleet/scheduler.h"

#include <algorithm>

namespace standin {
namespace {

// Rounds are at least this far apart, so that a slot of thousands of
// agents, each due at its own millisecond, is written to the store in a few
// commits rather than one each.
constexpr auto kLeastRoundGap = std::chrono::milliseconds(20);
// While tests run, the ledger's windows are looked at this often, so that
// a server kept for a test that failed is given back soon after.
constexpr auto kSettlePeriod = std::chrono::seconds(1);
// The longest wait with nothing planned; a change wakes the thread anyway.
constexpr auto kIdleWait = std::chrono::minutes(10);

std::string Seconds(int64_t s) {
  return std::to_string(s) + " s";
}

}  // namespace

Scheduler::Scheduler(SchedulerConfig config, Store* store, AgentLedger* ledger)
    : config_(std::move(config)), store_(store), ledger_(ledger), random_(std::random_device{}()) {}

Scheduler::~Scheduler() {
  Stop();
}

int64_t Scheduler::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(config_.now().time_since_epoch())
      .count();
}

std::optional<ploz::Error> Scheduler::Load() {
  ploz::ErrorOr<std::vector<StoredSchedule>> schedules = store_->ListSchedules();
  if (!schedules.ok())
    return ploz::Error("cannot read the schedules: " + schedules.error().message());
  ploz::ErrorOr<std::vector<AgentTurn>> turns = store_->ListAgentTurns();
  if (!turns.ok()) return ploz::Error("cannot read the agents' turns: " + turns.error().message());
  const int64_t now = NowMs();
  ploz::MutexLock lock(mu_);
  for (const AgentTurn& t : turns.value()) {
    Agent& a = AgentLocked(t.machine);
    a.account = t.account;
    a.doneUntilMs = t.doneUntilMs;
  }
  for (const StoredSchedule& s : schedules.value()) {
    const ScheduleRule rule{s.intervalSeconds, s.slip};
    if (s.machine.empty()) {
      fleet_ = rule;
    } else {
      AgentLocked(s.machine).own = rule;
    }
  }
  for (auto& [machine, a] : agents_) PlanLocked(a, now);
  return std::nullopt;
}

void Scheduler::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    ploz::MutexLock lock(mu_);
    stopping_ = true;
    cv_.SignalAll();
  }
  if (thread_.joinable()) thread_.join();
}

void Scheduler::Loop() {
  for (;;) {
    std::optional<std::chrono::system_clock::time_point> next = RunDue();
    ploz::MutexLock lock(mu_);
    if (stopping_) return;
    // The settle period also bounds a wait across a jump of the wall clock.
    auto wait = next ? std::chrono::duration_cast<std::chrono::milliseconds>(*next - config_.now())
                     : std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWait);
    if (outstanding_ > 0 || !queue_.empty()) {
      wait = std::min<std::chrono::milliseconds>(wait, kSettlePeriod);
    }
    wait = std::max<std::chrono::milliseconds>(wait, kLeastRoundGap);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!wake_ && !stopping_ && cv_.WaitUntil(until)) {
    }
    wake_ = false;
    if (stopping_) return;
  }
}

Scheduler::Agent& Scheduler::AgentLocked(const std::string& machine) {
  auto [it, added] = agents_.try_emplace(machine);
  if (added) it->second.machine = &it->first;
  return it->second;
}

std::optional<ScheduleRule> Scheduler::RuleLocked(const Agent& a) const {
  return a.own ? a.own : fleet_;
}

void Scheduler::UnplanLocked(Agent& a) {
  if (a.dueMs) due_.erase({*a.dueMs, &a});
  a.dueMs.reset();
}

void Scheduler::PlanLocked(Agent& a, int64_t nowMs) {
  UnplanLocked(a);
  std::optional<ScheduleRule> rule = RuleLocked(a);
  // The fleet-wide schedule covers the agents that are logged in; one of
  // its own covers the machine whether it is or not.
  if (!rule || (!a.own && !a.connected)) return;
  const int64_t interval = std::max<int64_t>(1, rule->intervalSeconds * 1000 / config_.timeScale);
  // A slot is the agent's only if its last turn ended by the slot's start.
  Slot slot = SlotAt(std::max(nowMs, a.doneUntilMs), interval);
  if (slot.start < a.doneUntilMs) slot = {slot.end, slot.end + interval};
  const double draw =
      config_.draw ? config_.draw() : std::uniform_real_distribution<double>(0, 1)(random_);
  std::optional<int64_t> at = StartInSlot(slot, rule->slip, nowMs, draw);
  if (!at) {
    slot = {slot.end, slot.end + interval};
    at = StartInSlot(slot, rule->slip, nowMs, draw);
  }
  a.dueMs = *at;
  a.dueSlotEndMs = slot.end;
  due_.insert({*at, &a});
}

void Scheduler::MissLocked(Agent& a, const std::string& why) {
  ++a.missed;
  ++counts_.missed;
  Log("scheduled test of " + *a.machine + " missed: " + why);
}

void Scheduler::CountUnclaimedLocked(const Agent& a, int delta) {
  auto [it, added] = unclaimed_.try_emplace({a.account, a.address}, 0);
  if ((it->second += delta) <= 0) unclaimed_.erase(it);
}

bool Scheduler::UnclaimedBesideLocked(const Agent& a) const {
  return unclaimed_.count({a.account, a.address}) > 0;
}

void Scheduler::ReleaseLocked(Agent& a) {
  if (a.state == State::kSending || a.state == State::kRunning) {
    if (a.test == 0) CountUnclaimedLocked(a, -1);
    if (--inUse_[a.server] <= 0) inUse_.erase(a.server);
    --outstanding_;
    wake_ = true;
    cv_.SignalAll();
  }
  a.state = State::kIdle;
  a.scheduled = false;
  a.test = 0;
  a.server = 0;
}

std::optional<std::chrono::system_clock::time_point> Scheduler::RunDue() {
  // Tests that failed give their servers back before the round looks.
  ledger_->Settle();
  const int64_t now = NowMs();
  std::vector<AgentTurn> turns;
  std::vector<Agent*> taken;
  {
    ploz::MutexLock lock(mu_);
    while (!due_.empty() && due_.begin()->first <= now) {
      Agent& a = *due_.begin()->second;
      UnplanLocked(a);
      a.doneUntilMs = a.dueSlotEndMs;
      turns.push_back({*a.machine, a.account, a.doneUntilMs});
      if (!a.connected) {
        MissLocked(a, "not connected at its time");
      } else if (a.state != State::kIdle) {
        MissLocked(a, a.state == State::kWaiting ? "still waiting for a test server"
                                                 : "its last test has not ended");
      } else if (ledger_->Busy(*a.machine)) {
        MissLocked(a, "busy with a test started otherwise");
      } else {
        a.state = State::kWaiting;
        a.scheduled = true;
        taken.push_back(&a);
      }
      PlanLocked(a, now);
    }
  }
  // The turns are kept before any of their starts is sent: a restart never
  // gives an agent a second start in a slot.
  if (std::optional<ploz::Error> e = store_->PutAgentTurns(turns)) {
    Log("cannot keep the agents' turns in the store: " + e->message());
  }
  {
    ploz::MutexLock lock(mu_);
    for (Agent* a : taken) {
      a->waitTicket = nextTicket_++;
      queue_.emplace_back(a, a->waitTicket);
    }
  }
  Dispatch();
  ploz::MutexLock lock(mu_);
  if (due_.empty()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(due_.begin()->first));
}

void Scheduler::Dispatch() {
  for (;;) {
    const std::vector<int64_t> servers =
        config_.servers ? config_.servers() : std::vector<int64_t>{};
    std::vector<Agent*> sends;
    {
      ploz::MutexLock lock(mu_);
      for (auto entry = queue_.begin(); entry != queue_.end();) {
        auto [a, ticket] = *entry;
        if (a->state != State::kWaiting || a->waitTicket != ticket) {
          entry = queue_.erase(entry);
          continue;
        }
        // An agent beside one whose start is not claimed yet waits for that
        // claim, a moment after the start; the queue behind it goes on.
        if (UnclaimedBesideLocked(*a)) {
          ++entry;
          continue;
        }
        // The agent's last server when it has room, else the least used;
        // when none has room nobody behind the head has either.
        std::optional<int64_t> pick;
        int least = config_.testsPerServer;
        for (int64_t s : servers) {
          auto it = inUse_.find(s);
          const int used = it == inUse_.end() ? 0 : it->second;
          if (used >= config_.testsPerServer) continue;
          if (s == a->lastServer) {
            pick = s;
            break;
          }
          if (used < least) {
            least = used;
            pick = s;
          }
        }
        if (!pick) break;
        entry = queue_.erase(entry);
        a->state = State::kSending;
        a->server = *pick;
        ++inUse_[*pick];
        ++outstanding_;
        CountUnclaimedLocked(*a, 1);
        sends.push_back(a);
      }
    }
    if (sends.empty()) return;
    bool freed = false;
    for (Agent* a : sends) {
      // Outside the lock: the control server tells the ledger of the start
      // on its own thread, and the ledger may tell this scheduler.
      const std::string machine = *a->machine;
      const bool sent = config_.sendStart && config_.sendStart(machine);
      ploz::MutexLock lock(mu_);
      if (sent) {
        if (a->scheduled) {
          ++a->started;
          ++counts_.scheduledStarts;
        }
        Log(std::string(a->scheduled ? "scheduled start" : "start") + " sent to " + machine +
            " for test server " + std::to_string(a->server));
        if (a->state == State::kSending) a->state = State::kRunning;
      } else if (a->state == State::kSending) {
        if (a->scheduled) MissLocked(*a, "not connected when its test server was free");
        ReleaseLocked(*a);
        freed = true;
      }
    }
    if (!freed) return;
  }
}

ploz::ErrorOr<bool> Scheduler::SetSchedule(const std::optional<std::string>& machine,
                                           const std::optional<ScheduleRule>& rule) {
  const std::string key = machine.value_or("");
  bool had = false;
  if (rule) {
    if (std::optional<ploz::Error> e =
            store_->PutSchedule({key, rule->intervalSeconds, rule->slip})) {
      return ploz::Error("cannot keep the schedule in the store: " + e->message());
    }
  } else {
    ploz::ErrorOr<bool> gone = store_->DeleteSchedule(key);
    if (!gone.ok()) {
      return ploz::Error("cannot remove the schedule from the store: " + gone.error().message());
    }
  }
  const int64_t now = NowMs();
  {
    ploz::MutexLock lock(mu_);
    // A scheduled start still waiting for a server when no schedule covers
    // its agent any more is taken back: "off" means no more scheduled
    // starts, not more of them for as long as the queue takes. It is no
    // missed test either; the operator ended it.
    auto withdraw = [&](Agent& x) REQUIRES(mu_) {
      if (x.state != State::kWaiting || !x.scheduled || RuleLocked(x)) return;
      x.state = State::kIdle;
      x.scheduled = false;
      Log("scheduled start of " + *x.machine + " withdrawn: its schedule is off");
    };
    if (machine) {
      Agent& a = AgentLocked(*machine);
      had = a.own.has_value();
      a.own = rule;
      PlanLocked(a, now);
      withdraw(a);
    } else {
      had = fleet_.has_value();
      fleet_ = rule;
      for (auto& [name, a] : agents_) {
        if (a.own) continue;
        PlanLocked(a, now);
        withdraw(a);
      }
    }
    Log("schedule of " + (machine ? *machine : std::string("the fleet")) + ": " +
        (rule ? "every " + Seconds(rule->intervalSeconds) + ", slip " + std::to_string(rule->slip)
              : std::string("off")));
    wake_ = true;
    cv_.SignalAll();
  }
  return had;
}

std::optional<ScheduleRule> Scheduler::FleetSchedule() {
  ploz::MutexLock lock(mu_);
  return fleet_;
}

StartAnswer Scheduler::StartNow(const std::string& machine) {
  Agent* a = nullptr;
  {
    ploz::MutexLock lock(mu_);
    auto it = agents_.find(machine);
    if (it == agents_.end() || !it->second.connected) return StartAnswer::kNotConnected;
    a = &it->second;
    if (a->state != State::kIdle || ledger_->Busy(machine)) return StartAnswer::kBusy;
    a->state = State::kWaiting;
    a->scheduled = false;
    a->waitTicket = nextTicket_++;
    queue_.emplace_back(a, a->waitTicket);
  }
  Dispatch();
  ploz::MutexLock lock(mu_);
  switch (a->state) {
    case State::kWaiting:
      return StartAnswer::kQueued;
    case State::kIdle:
      return StartAnswer::kNotConnected;  // it left before the start went out
    default:
      return StartAnswer::kSent;
  }
}

void Scheduler::LoggedIn(const std::string& machine, const std::string& account,
                         const std::string& peer) {
  const int64_t now = NowMs();
  const std::string address = PlainAddress(peer);
  ploz::MutexLock lock(mu_);
  Agent& a = AgentLocked(machine);
  // A start in hand keeps the address its count was taken under.
  if (a.state == State::kIdle || a.state == State::kWaiting) a.address = address;
  a.account = account;
  a.connected = true;
  if (!a.dueMs) {
    PlanLocked(a, now);
    wake_ = true;
    cv_.SignalAll();
  }
}

void Scheduler::Left(const std::string& machine) {
  ploz::MutexLock lock(mu_);
  auto it = agents_.find(machine);
  // Its planned turn stays: at its time it counts as missed.
  if (it != agents_.end()) it->second.connected = false;
}

void Scheduler::TestClaimed(const std::string& machine, uint64_t test) {
  ploz::MutexLock lock(mu_);
  auto it = agents_.find(machine);
  if (it == agents_.end()) return;
  Agent& a = it->second;
  if ((a.state == State::kSending || a.state == State::kRunning) && a.test == 0) {
    a.test = test;
    CountUnclaimedLocked(a, -1);
    wake_ = true;
    cv_.SignalAll();
  }
}

void Scheduler::TestEnded(const std::string& machine, uint64_t test, bool stored) {
  ploz::MutexLock lock(mu_);
  auto it = agents_.find(machine);
  if (it == agents_.end()) return;
  Agent& a = it->second;
  if (a.state != State::kSending && a.state != State::kRunning) return;
  // The agent had nothing else in flight when its start was sent, so what
  // ends now is that start or the test that claimed it.
  if (test == 0 ? a.test != 0 : (a.test != 0 && a.test != test)) return;
  if (stored) {
    a.lastServer = a.server;
    Log("test of " + machine + " on test server " + std::to_string(a.server) +
        " ended: result stored");
  } else if (a.scheduled) {
    MissLocked(
        a, test == 0 ? "no test claimed its start in time" : "its test stored no result in time");
  } else {
    Log("test of " + machine + " on test server " + std::to_string(a.server) +
        " ended without a result");
  }
  ReleaseLocked(a);
}

std::optional<int64_t> Scheduler::ReservedServer(const std::string& machine) {
  ploz::MutexLock lock(mu_);
  auto it = agents_.find(machine);
  if (it == agents_.end()) return std::nullopt;
  const Agent& a = it->second;
  if (a.state != State::kSending && a.state != State::kRunning) return std::nullopt;
  return a.server;
}

std::vector<AgentSchedule> Scheduler::Schedules() {
  ploz::MutexLock lock(mu_);
  std::vector<AgentSchedule> out;
  for (const auto& [machine, a] : agents_) {
    std::optional<ScheduleRule> rule = RuleLocked(a);
    if (!rule || !(a.own || a.connected || a.dueMs || a.started || a.missed)) continue;
    AgentSchedule s;
    s.machine = machine;
    s.account = a.account;
    s.intervalSeconds = rule->intervalSeconds;
    s.slip = rule->slip;
    s.fleetWide = !a.own;
    if (a.dueMs) {
      s.nextStart = std::chrono::system_clock::time_point(std::chrono::milliseconds(*a.dueMs));
    }
    s.started = a.started;
    s.missed = a.missed;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(),
            [](const AgentSchedule& x, const AgentSchedule& y) { return x.machine < y.machine; });
  return out;
}

Scheduler::Counts Scheduler::counts() {
  ploz::MutexLock lock(mu_);
  return counts_;
}

}  // namespace standin
