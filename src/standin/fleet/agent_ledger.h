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

  // From the control server, on its loop: a login it accepted (peer as
  // "host:port"), the end of a logged-in connection, a start it sent.
  void LoggedIn(uint64_t connection, std::string_view account, std::string_view machine,
                std::string_view peer);
  void Left(uint64_t connection);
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

  struct Connected {
    std::string account;
    std::string machine;
    std::string address;
    std::chrono::system_clock::time_point since;
  };
  std::vector<Connected> ConnectedAgents() const;

  // An agent that is not connected now, as the ledger last saw it. Kept
  // since the service started, one per machine name (the control server
  // lets one agent hold a name at a time), until the name logs in again:
  // what it costs is bounded by the names an account's agents use, and a
  // connected agent costs nothing more.
  struct Departed {
    std::string account;
    std::string machine;
    std::string address;
    std::chrono::system_clock::time_point left;
  };
  std::vector<Departed> DepartedAgents() const;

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
  void SettleLocked() REQUIRES(mu_);

  const std::function<Clock::time_point()> now_;
  mutable ploz::Mutex mu_;
  std::unordered_map<uint64_t, Connected> connected_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Departed> departed_ GUARDED_BY(mu_);       // by machine
  std::deque<Pending> pending_ GUARDED_BY(mu_);                              // oldest first
  std::unordered_map<uint64_t, Clock::time_point> running_ GUARDED_BY(mu_);  // claimed tests
  uint64_t nextTest_ GUARDED_BY(mu_) = 1;
  Counts counts_ GUARDED_BY(mu_);
};

// An address as the API and the control server see it, made comparable:
// no port, no brackets, an IPv4-mapped IPv6 address as IPv4.
std::string PlainAddress(std::string_view hostOrPeer);

}  // namespace standin
