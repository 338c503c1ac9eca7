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
// machine name. A schedule that the scheduler knows the account of goes to
// that account's agent of its name, listed even when nothing else is known
// of it since the start; one without (a name scheduled before any login)
// goes to every agent known by that name, and is no account's to see while
// none is.
ploz::ErrorOr<std::vector<FleetAgent>> KnownAgents(const FleetApi& api,
                                                   const std::optional<std::string>& account);

}  // namespace standin
