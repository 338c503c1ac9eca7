#include "standin/api/fleet_pages.h"

#include <optional>
#include <string>

#include "standin/access/names.h"
#include "standin/api/fleet_agents.h"
#include "standin/api/rfc3339.h"
#include "standin/pages/agent_page.h"
#include "standin/pages/fleet_page.h"
#include "standin/serving/httplib_config.h"

namespace standin {
namespace {

// The pages carry their own style and nothing else; a text that slipped
// through unescaped still could not load or run anything.
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

void Text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void Page(httplib::Response& res, const std::string& html) {
  res.set_header("Content-Security-Policy", kPagePolicy);
  // An account's page is for that account's eyes, not for a shared cache.
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

// The account signed in; otherwise the answer that makes a browser ask.
std::optional<std::string> SignedIn(const FleetApi& api, const httplib::Request& req,
                                    httplib::Response& res) {
  return SignedInAccount(api, req, res,
                         "Sign in with an account of the service: its user name and password.\n",
                         "text/plain; charset=utf-8");
}

// Another account's agent and one nobody knows get the same answer, so
// that the page tells no one which names the other accounts use.
void NoSuchAgent(httplib::Response& res) {
  Text(res, 404, "Not Found\n");
}

void FleetPage(const FleetApi& api, const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> account = SignedIn(api, req, res);
  if (!account) return;
  ploz::ErrorOr<std::vector<FleetAgent>> agents = KnownAgents(api, account);
  if (!agents.ok()) return Text(res, 500, "Cannot read the store.\n");
  Page(res, RenderFleetPage(*account, agents.value()));
}

void AgentPage(const FleetApi& api, const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> account = SignedIn(api, req, res);
  if (!account) return;
  const std::string machine = req.matches[1].str();
  if (!IsShowableName(machine)) return NoSuchAgent(res);
  ploz::ErrorOr<std::vector<FleetAgent>> agents = KnownAgents(api, account);
  if (!agents.ok()) return Text(res, 500, "Cannot read the store.\n");
  AgentHistory h;
  bool found = false;
  for (const FleetAgent& a : agents.value()) {
    if (a.machine == machine) {
      h.agent = a;
      found = true;
    }
  }
  if (!found) return NoSuchAgent(res);
  ResultQuery q;
  q.account = *account;
  q.machine = machine;
  // One more than is drawn tells whether there are more.
  q.limit = kAgentPageResults + 1;
  ploz::ErrorOr<std::vector<StoredResult>> results = api.store->ListResults(q);
  if (!results.ok()) return Text(res, 500, "Cannot read the store.\n");
  for (const StoredResult& r : results.value()) {
    if (h.results.size() == static_cast<size_t>(kAgentPageResults)) {
      h.more = true;
      break;
    }
    std::optional<int64_t> at = ParseRfc3339(r.created);
    h.results.push_back({r, at});
  }
  Page(res, RenderAgentPage(h));
}

// Where a person who types the service's address, or cuts a result's
// address back, is sent: the fleet page, which asks who they are.
void ToFleet(const httplib::Request&, httplib::Response& res) {
  res.status = 303;
  // A path of this origin only: nothing of the request goes into it.
  res.set_header("Location", "/speedtest/fleet");
  res.set_content("See /speedtest/fleet\n", "text/plain; charset=utf-8");
}

}  // namespace

void AddFleetPageRoutes(httplib::Server& server, const FleetApi& api) {
  server.Get("/", ToFleet);
  server.Get(R"(/speedtest/results/?)", ToFleet);
  server.Get("/speedtest/fleet", [api](const httplib::Request& req, httplib::Response& res) {
    FleetPage(api, req, res);
  });
  server.Get(
      R"(/speedtest/agents/(.+))",
      [api](const httplib::Request& req, httplib::Response& res) { AgentPage(api, req, res); });
}

}  // namespace standin
