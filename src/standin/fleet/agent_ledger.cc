/*
 * Follows each start from the moment it is sent until it ends as finished or failed. StartSent
 * queues it in pending_ with the account and address of its connection, ClaimStart turns a
 * matching one into a numbered entry of running_, and ResultStored or an expired window removes
 * that entry. inFlight_ mirrors both containers per machine, so whatever adds to or takes from
 * them has to adjust it under the same lock. Ended starts are gathered while mu_ is held and
 * passed to the listener once it is released.
 */
#include "standin/fleet/agent_ledger.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "platform/ip_address.h"

namespace standin {

std::string PlainAddress(std::string_view hostOrPeer) {
  std::string host(hostOrPeer);
  // Text that does not split into host and port is taken whole as the host.
  if (std::optional<ploz::HostPort> hp = ploz::SplitHostPort(hostOrPeer)) host = hp->host;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
    return text;
  }
  return host;
}

AgentLedger::AgentLedger(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void AgentLedger::LoggedIn(uint64_t connection, std::string_view account, std::string_view machine,
                           std::string_view peer) {
  // The address is normalized once here; StartSent copies it and ClaimStart compares it with ==.
  // The login time is wall-clock time, apart from the now_ clock that measures the windows.
  Connected c{std::string(account), std::string(machine), PlainAddress(peer),
              std::chrono::system_clock::now()};
  ploz::MutexLock lock(mu_);
  connected_[connection] = std::move(c);
  ++counts_.logins;
}

std::optional<std::string> AgentLedger::Left(uint64_t connection) {
  ploz::MutexLock lock(mu_);
  auto it = connected_.find(connection);
  // A repeated or unknown connection changes no count. Starts already sent on a connection that
  // ends stay in pending_, where a test can still claim them until their window passes.
  if (it == connected_.end()) return std::nullopt;
  std::string machine = std::move(it->second.machine);
  connected_.erase(it);
  ++counts_.drops;
  return machine;
}

void AgentLedger::StartSent(uint64_t connection) {
  std::vector<Ended> ended;
  {
    ploz::MutexLock lock(mu_);
    auto it = connected_.find(connection);
    if (it == connected_.end()) return;
    SettleLocked(&ended);
    // The start keeps its own copies, since the connection's entry may be gone before a test
    // claims it. Appending under the lock keeps pending_ ordered by time.
    pending_.push_back({it->second.account, it->second.address, it->second.machine, now_()});
    AddInFlightLocked(it->second.machine, 1);
    ++counts_.testsStarted;
  }
  Tell(ended);
}

void AgentLedger::AddInFlightLocked(const std::string& machine, int delta) {
  auto [it, added] = inFlight_.try_emplace(machine, 0);
  // Entries that reach zero are erased because Busy only asks whether the machine is present.
  if ((it->second += delta) <= 0) inFlight_.erase(it);
}

void AgentLedger::Tell(const std::vector<Ended>& ended) {
  if (!outcomes_) return;
  for (const Ended& e : ended) outcomes_->TestEnded(e.machine, e.test, e.stored);
}

void AgentLedger::SettleLocked(std::vector<Ended>* ended) {
  const Clock::time_point now = now_();
  // The oldest start is in front, so the loop can stop at the first one still within its window; a
  // start aged exactly kClaimWindow has expired. The in-flight count is lowered before the machine
  // name is moved out, as it needs that name.
  while (!pending_.empty() && now - pending_.front().sent >= kClaimWindow) {
    AddInFlightLocked(pending_.front().machine, -1);
    ended->push_back({std::move(pending_.front().machine), 0, false});
    pending_.pop_front();
    ++counts_.testsFailed;
  }
  // running_ is unordered, so all of it has to be looked at.
  for (auto it = running_.begin(); it != running_.end();) {
    if (now - it->second.claimed >= kResultWindow) {
      AddInFlightLocked(it->second.machine, -1);
      ended->push_back({std::move(it->second.machine), it->first, false});
      it = running_.erase(it);
      ++counts_.testsFailed;
    } else {
      ++it;
    }
  }
}

std::optional<AgentLedger::Claim> AgentLedger::ClaimStart(const std::string& account,
                                                          const std::string& address) {
  // A test without an account can't be matched to an agent's login.
  if (account.empty()) return std::nullopt;
  const std::string plain = PlainAddress(address);
  std::vector<Ended> ended;
  std::optional<Claim> claim;
  {
    ploz::MutexLock lock(mu_);
    // Overdue starts go first, so that a late test can't claim one of them.
    SettleLocked(&ended);
    std::set<std::string_view> machines;
    auto first = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->account != account || it->address != plain) continue;
      machines.insert(it->machine);
      if (first == pending_.end()) first = it;
    }
    // Two agents of one account behind one address, both started: the test
    // could be either's, so it is neither's.
    if (machines.size() == 1) {
      // Numbers begin at 1, which leaves 0 to mean no claimed test.
      claim = Claim{first->machine, nextTest_++};
      // The agent runs one test at a time and ignores a start while it is
      // busy: of its waiting starts this test answers one, and the others
      // ran nothing.
      auto answered = std::remove_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return p.account == account && p.address == plain && p.machine == claim->machine;
      });
      const auto answeredCount = pending_.end() - answered;
      counts_.testsFailed += static_cast<uint64_t>(answeredCount) - 1;
      pending_.erase(answered, pending_.end());
      // The claimed test takes over one in-flight place. With three waiting starts and nothing
      // running, two are counted as failed and the machine's count goes from 3 to 1.
      AddInFlightLocked(claim->machine, 1 - static_cast<int>(answeredCount));
      running_[claim->test] = {claim->machine, now_()};
    }
  }
  Tell(ended);
  if (claim && outcomes_) outcomes_->TestClaimed(claim->machine, claim->test);
  return claim;
}

void AgentLedger::ResultStored(uint64_t test) {
  std::optional<Ended> done;
  {
    ploz::MutexLock lock(mu_);
    ++counts_.resultsStored;
    // A result that arrives after its test was settled as failed, or a second one for the same
    // test, finds no entry: it raises resultsStored and nothing else.
    auto it = test != 0 ? running_.find(test) : running_.end();
    if (it == running_.end()) return;
    ++counts_.testsFinished;
    AddInFlightLocked(it->second.machine, -1);
    done = Ended{std::move(it->second.machine), test, true};
    running_.erase(it);
  }
  Tell({*done});
}

bool AgentLedger::Busy(const std::string& machine) const {
  ploz::MutexLock lock(mu_);
  return inFlight_.count(machine) > 0;
}

void AgentLedger::Settle() {
  std::vector<Ended> ended;
  {
    ploz::MutexLock lock(mu_);
    SettleLocked(&ended);
  }
  Tell(ended);
}

std::vector<AgentLedger::Connected> AgentLedger::ConnectedAgents() const {
  ploz::MutexLock lock(mu_);
  std::vector<Connected> out;
  out.reserve(connected_.size());
  for (const auto& [id, c] : connected_) out.push_back(c);
  return out;
}

AgentLedger::Counts AgentLedger::counts() {
  std::vector<Ended> ended;
  Counts c;
  {
    ploz::MutexLock lock(mu_);
    SettleLocked(&ended);
    c = counts_;
    // Filled in only in the returned copy, from the map itself, so it can't drift from the
    // connections held.
    c.agentsConnected = connected_.size();
  }
  Tell(ended);
  return c;
}

}  // namespace standin
