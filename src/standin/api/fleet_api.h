// The fleet's endpoints beside the measurement API: its agents and results
// as JSON or CSV for each account (HTTP basic authentication), and the
// service's metrics for Prometheus.
#pragma once

#include <functional>
#include <vector>

#include "standin/access/credentials.h"
#include "standin/api/server_list_entry.h"
#include "standin/fleet/agent_ledger.h"
#include "standin/fleet/agent_schedule.h"
#include "standin/store/store.h"

namespace httplib {
class Server;
}

namespace standin {

struct FleetApi {
  Credentials* credentials = nullptr;
  Store* store = nullptr;
  AgentLedger* ledger = nullptr;
  // The servers a server list offers clients now: those of other hosts
  // only while they answer.
  std::function<std::vector<TestServerSpec>()> servers;
  // Every agent's schedule; unset: no schedules.
  std::function<std::vector<AgentSchedule>()> schedules;
  // The fleet's scheduled starts and missed tests; unset with schedules.
  std::function<ScheduleCounts()> scheduleCounts;
  bool metricsAuth = false;  // /metrics only with an account's basic credentials
};

// GET /speedtest/api/agents, GET /speedtest/api/results, GET /metrics.
void AddFleetRoutes(httplib::Server& server, const FleetApi& api);

}  // namespace standin
