/*
 * Builds one record per account and machine by laying four sources over each other: stored
 * results, departures, live connections and schedules. The order matters, since each later
 * sighting may overwrite the address, time and seenBy of an earlier one, and a live connection has
 * the last word. If the store cannot be read, the whole call fails.
 */
#include "standin/api/fleet_agents.h"

#include <chrono>
#include <map>
#include <utility>

#include "standin/api/rfc3339.h"

namespace standin {
namespace {

std::string Utc(std::chrono::system_clock::time_point t) {
  return UtcText(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

ploz::ErrorOr<std::vector<FleetAgent>> KnownAgents(const FleetApi& api,
                                                   const std::optional<std::string>& account) {
  std::map<std::pair<std::string, std::string>, FleetAgent> known;
  // Finds or creates the record, so an agent known from several sources still appears once.
  auto At = [&](const std::string& acct, const std::string& machine) -> FleetAgent& {
    FleetAgent& a = known[{acct, machine}];
    a.account = acct;
    a.machine = machine;
    return a;
  };
  auto Mine = [&](const std::string& acct) { return !account || acct == *account; };

  ploz::ErrorOr<std::vector<StoredResult>> latest = api.store->LatestAgentResults();
  if (!latest.ok()) return latest.error();
  for (const StoredResult& r : latest.value()) {
    if (!Mine(r.account)) continue;
    FleetAgent& a = At(r.account, r.machine);
    a.address = r.address;
    a.lastSeen = r.created;
    a.seenBy = SeenBy::kLastResult;
    a.last = r;
  }
  for (AgentLedger::Departed& d : api.ledger->DepartedAgents()) {
    if (!Mine(d.account)) continue;
    FleetAgent& a = At(d.account, d.machine);
    const std::string left = Utc(d.left);
    // A result posted after the agent left is the later sighting. The
    // store's times and these are written alike, so they compare as text.
    if (a.lastSeen.empty() || left >= a.lastSeen) {
      a.lastSeen = left;
      a.seenBy = SeenBy::kLedger;
      a.address = std::move(d.address);
    }
  }
  for (AgentLedger::Connected& c : api.ledger->ConnectedAgents()) {
    if (!Mine(c.account)) continue;
    FleetAgent& a = At(c.account, c.machine);
    a.connected = true;
    a.address = std::move(c.address);
    a.connectedSince = Utc(c.since);
    // A connected agent counts as seen at this moment, not at its login.
    a.lastSeen = Utc(std::chrono::system_clock::now());
    a.seenBy = SeenBy::kConnected;
  }
  if (api.schedules) {
    // A schedule without an account is matched by machine name alone. The pointers stay valid
    // while At adds records below, because inserting into a std::map does not move its elements.
    std::multimap<std::string, FleetAgent*> byMachine;
    for (auto& [key, a] : known) byMachine.emplace(key.second, &a);
    for (const AgentSchedule& s : api.schedules()) {
      ScheduleView v;
      v.intervalSeconds = s.intervalSeconds;
      v.slip = s.slip;
      v.fleetWide = s.fleetWide;
      if (s.nextStart) v.nextStart = Utc(*s.nextStart);
      v.started = s.started;
      v.missed = s.missed;
      if (!s.account.empty()) {
        // The scheduler knows whose agent it is (from a login, kept across
        // a restart): the agent is listed even before it is seen again.
        if (Mine(s.account)) At(s.account, s.machine).schedule = v;
        continue;
      }
      // One such schedule may reach several accounts' agents, or none, in which case it is
      // dropped.
      auto [from, to] = byMachine.equal_range(s.machine);
      for (auto it = from; it != to; ++it) it->second->schedule = v;
    }
  }
  std::vector<FleetAgent> out;
  out.reserve(known.size());
  // The map's order gives the list its order, by account and then machine.
  for (auto& [key, a] : known) out.push_back(std::move(a));
  return out;
}

}  // namespace standin
