// The fleet page: every agent of one account at a glance.
#pragma once

#include <string>
#include <vector>

#include "standin/pages/agent_view.h"

namespace standin {

// One row per agent, in the order given: its name (linked to its page),
// state, address, last seen, schedule and last result with its time
// (linked to the result's page). Every text from an agent or the store is
// escaped; the page loads nothing else.
std::string RenderFleetPage(const std::string& account, const std::vector<FleetAgent>& agents);

}  // namespace standin
