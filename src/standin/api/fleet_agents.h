// The fleet's agents as the pages, the agents API and the metrics list
// them: those connected now, those that left since the service started,
// those with a stored result, each with its schedule.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "standin/api/fleet_api.h"
#include "standin/pages/agent_view.h"

namespace standin {

// Every agent of account (of every account when unset), by account and
// machine name. A schedule names a machine, not an account: it goes to
// every agent known by that name, and a schedule of a name no agent is
// known by yet is no account's to see.
ploz::ErrorOr<std::vector<FleetAgent>> KnownAgents(const FleetApi& api,
                                                   const std::optional<std::string>& account);

}  // namespace standin
