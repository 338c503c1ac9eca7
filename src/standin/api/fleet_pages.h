// The fleet's pages for people, beside its API: the fleet page and each
// agent's page behind HTTP basic authentication, and the ways in that lead
// an operator to them.
#pragma once

#include "standin/api/fleet_api.h"

namespace httplib {
class Server;
}

namespace standin {

// GET /speedtest/fleet and /speedtest/agents/NAME for the account signed
// in; GET / and /speedtest/results/ redirect to the fleet page.
void AddFleetPageRoutes(httplib::Server& server, const FleetApi& api);

}  // namespace standin
