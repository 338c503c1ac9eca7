// What the service knows of its agents between the control server and the
// API: who is connected from where, which starts were sent, which test a
// start became, and the counts that the metrics show.
//
// A result is tied to an agent through its test's authentication: a start
// sent to an agent waits here until a test authenticates with the agent's
// account from the agent's address, which then claims it. The claim rides
// on the test's keys to its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace standin {

// Told how each claimed or waiting start ended, after the ledger let go of
// its lock, so that a listener may call the ledger back.
class TestOutcomes {
 public:
  // A test of machine authenticated and claimed its start.
  virtual void TestClaimed(const std::string& machine, uint64_t test) = 0;
  // A start of machine ended: stored (its result was stored) or not (no
  // test claimed it in time, or the claimed test stored none in time).
  // test is 0 for a start that no test claimed.
  virtual void TestEnded(const std::string& machine, uint64_t test, bool stored) = 0;

 protected:
  ~TestOutcomes() = default;
};

class AgentLedger {
 public:
  using Clock = std::chrono::steady_clock;
  // A start that no test claimed within this time is a failed test: the
  // agent was busy, gone, or its test failed before it authenticated.
  static constexpr auto kClaimWindow = std::chrono::seconds(120);
  // A claimed test that stored no result within this time failed.
  static constexpr auto kResultWindow = std::chrono::minutes(15);

  // now: the clock of the windows; tests hand in their own.
  explicit AgentLedger(std::function<Clock::time_point()> now = Clock::now);

  // Set before any other call, and outliving the ledger's use.
  void SetOutcomes(TestOutcomes* outcomes) { outcomes_ = outcomes; }

  // From the control server, on its loop: a login it accepted (peer as
  // "host:port"), the end of a logged-in connection, a start it sent.
  void LoggedIn(uint64_t connection, std::string_view account, std::string_view machine,
                std::string_view peer);
  // Left answers the machine that was logged in on the connection.
  std::optional<std::string> Left(uint64_t connection);
  void StartSent(uint64_t connection);

  struct Claim {
    std::string machine;
    uint64_t test = 0;
  };
  // A test authenticated with account from address: the one start it
  // answers, if exactly one agent has such a start waiting.
  std::optional<Claim> ClaimStart(const std::string& account, const std::string& address);
  // A result was stored; test is the claim's number, 0 for a normal run.
  void ResultStored(uint64_t test);

  // A start of machine waits for its test, or its claimed test runs: the
  // agent, which runs one test at a time, would ignore another start. As
  // last settled (see Settle), and telling no one: safe to call under a
  // lock of the listener's.
  bool Busy(const std::string& machine) const;
  // Ends the starts and tests whose window has passed, now rather than at
  // the next call that looks at them.
  void Settle();

  struct Connected {
    std::string account;
    std::string machine;
    std::string address;
    std::chrono::system_clock::time_point since;
  };
  std::vector<Connected> ConnectedAgents() const;

  struct Counts {
    uint64_t logins = 0;
    uint64_t drops = 0;  // logged-in connections that ended, whatever the cause
    uint64_t testsStarted = 0;
    uint64_t testsFinished = 0;
    uint64_t testsFailed = 0;
    uint64_t resultsStored = 0;
    uint64_t agentsConnected = 0;
  };
  // Settles overdue starts and tests first.
  Counts counts();

 private:
  struct Pending {
    std::string account;
    std::string address;
    std::string machine;
    Clock::time_point sent;
  };
  struct Running {
    std::string machine;
    Clock::time_point claimed;
  };
  struct Ended {
    std::string machine;
    uint64_t test = 0;
    bool stored = false;
  };
  // Ends what is overdue, adding it to *ended for the listener.
  void SettleLocked(std::vector<Ended>* ended) REQUIRES(mu_);
  void Tell(const std::vector<Ended>& ended) EXCLUDES(mu_);
  void AddInFlightLocked(const std::string& machine, int delta) REQUIRES(mu_);

  const std::function<Clock::time_point()> now_;
  TestOutcomes* outcomes_ = nullptr;
  mutable ploz::Mutex mu_;
  std::unordered_map<uint64_t, Connected> connected_ GUARDED_BY(mu_);
  std::deque<Pending> pending_ GUARDED_BY(mu_);                    // oldest first
  std::unordered_map<uint64_t, Running> running_ GUARDED_BY(mu_);  // claimed tests
  // Waiting starts and claimed tests by machine, only while there are any.
  std::unordered_map<std::string, int> inFlight_ GUARDED_BY(mu_);
  uint64_t nextTest_ GUARDED_BY(mu_) = 1;
  Counts counts_ GUARDED_BY(mu_);
};

// An address as the API and the control server see it, made comparable:
// no port, no brackets, an IPv4-mapped IPv6 address as IPv4.
std::string PlainAddress(std::string_view hostOrPeer);

}  // namespace standin
