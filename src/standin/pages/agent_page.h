// The agent page: one agent's results over time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "standin/pages/agent_view.h"
#include "standin/store/store.h"

namespace standin {

// The most results an agent page reads and draws: the newest ones.
constexpr int kAgentPageResults = 500;

struct AgentResult {
  StoredResult stored;        // without envelope and document
  std::optional<int64_t> at;  // its time in seconds since 1970, when it reads as one
};

struct AgentHistory {
  FleetAgent agent;
  std::vector<AgentResult> results;  // newest first, at most kAgentPageResults
  bool more = false;                 // older results exist beyond those
};

// What the fleet page says of the agent, then history charts of download,
// upload, idle latency and latency under load over time, each with the
// table of its numbers, every point and row linked to its result's page. A
// chart's axis fits the bulk of its values and marks the rest on its edge;
// a figure a result lacks is left out of its chart and "not measured" in
// its table, never 0. Every text from an agent or the store is escaped;
// the page loads nothing else.
std::string RenderAgentPage(const AgentHistory& h);

}  // namespace standin
