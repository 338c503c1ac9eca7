/*
 * Answers the read-only GET routes for agents, results and metrics. A handler settles access and
 * parameters first, then reads the ledger, the store and the scheduler's callbacks, and renders
 * the answer; a step that fails makes the error reply and ends the request. ResultJson gives a
 * result its shape for both JSON and CSV, and KnownAgents joins the sources for both the agents
 * list and the metrics, so a change in either shows in more than one route.
 */
#include "standin/api/fleet_api.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "standin/access/basic_auth.h"
#include "standin/access/names.h"
#include "standin/api/rfc3339.h"
#include "standin/fleet/exposition.h"
#include "standin/serving/httplib_config.h"

namespace standin {
namespace {

constexpr int kDefaultLimit = 100;
// A limit above this is refused, not cut down to it.
constexpr int kMostResults = 1000;

// Outside text (machine names) may hold bytes that are not UTF-8: they go
// out as U+FFFD rather than failing the answer.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns nothing, so that a handler can make the reply and leave in one statement, return
// Error(...).
void Error(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(Dump({{"error", why}}), "application/json");
}

// The account whose credentials the request carries; otherwise the answer
// is made and nullopt returned.
std::optional<std::string> Authenticated(const FleetApi& api, const httplib::Request& req,
                                         httplib::Response& res) {
  std::optional<std::string> account =
      BasicAuthAccount(*api.credentials, req.get_header_value("Authorization"));
  if (!account) {
    // A 401 has to carry this challenge; it is what makes a browser ask for a name and password.
    res.set_header("WWW-Authenticate", kBasicChallenge);
    Error(res, 401, "an account's user name and password are needed");
  }
  return account;
}

// An absent value becomes null and its member stays in the object, so clients see the same members
// in each result and Csv finds each column.
template <class T>
nlohmann::json OrNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The member names here are also the CSV columns: a name in kColumns that is missing here would
// make j.at() in Csv throw.
nlohmann::json ResultJson(const StoredResult& r) {
  const ResultFigures& f = r.figures;
  return {{"id", r.id},
          {"created", r.created},
          {"account", r.account},
          {"machine", r.machine.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.machine)},
          {"server", OrNull(r.serverId)},
          {"download_bps", OrNull(f.downloadBps)},
          {"upload_bps", OrNull(f.uploadBps)},
          {"idle_latency_ms", OrNull(f.idleLatencyMs)},
          {"download_latency_ms", OrNull(f.downloadLatencyMs)},
          {"upload_latency_ms", OrNull(f.uploadLatencyMs)},
          {"bytes_down", OrNull(f.bytesDown)},
          {"bytes_up", OrNull(f.bytesUp)}};
}

nlohmann::json ScheduleJson(const AgentSchedule& s) {
  return {{"interval_seconds", s.intervalSeconds},
          {"slip", s.slip},
          {"fleet_wide", s.fleetWide},
          {"next_start",
           s.nextStart ? nlohmann::json(UtcText(std::chrono::system_clock::to_time_t(*s.nextStart)))
                       : nlohmann::json(nullptr)},
          {"scheduled_starts", s.started},
          {"missed", s.missed}};
}

// Sets the header line and the order of the CSV fields. A new figure needs an entry here as well
// as in ResultJson, or it appears in the JSON only.
const char* const kColumns[] = {"id",
                                "created",
                                "account",
                                "machine",
                                "server",
                                "download_bps",
                                "upload_bps",
                                "idle_latency_ms",
                                "download_latency_ms",
                                "upload_latency_ms",
                                "bytes_down",
                                "bytes_up"};

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break, with its quotes doubled.
std::string CsvField(const std::string& v) {
  // A plain field goes out as it is, while a"b,c becomes "a""b,c".
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Csv(const std::vector<StoredResult>& results) {
  std::string out;
  for (const char* c : kColumns) out += std::string(out.empty() ? "" : ",") + c;
  out += "\r\n";
  for (const StoredResult& r : results) {
    const nlohmann::json j = ResultJson(r);
    std::string line;
    for (const char* c : kColumns) {
      const nlohmann::json& v = j.at(c);
      // The test on the line's length alone would lose a comma after an empty first field and
      // shift the fields that follow. Comparing pointers is enough, as c comes from the same
      // array.
      if (!line.empty() || c != kColumns[0]) line += ',';
      if (v.is_string()) {
        // Through the JSON library, so bytes that are not UTF-8 are mended
        // as in the JSON answer.
        line += CsvField(nlohmann::json::parse(Dump(v)).get<std::string>());
      } else if (!v.is_null()) {
        line += v.dump();
      }
    }
    out += line + "\r\n";
  }
  return out;
}

// Query parameters: each allowed name at most once, no other name.
std::optional<std::string> CheckParams(const httplib::Request& req,
                                       const std::set<std::string>& allowed) {
  // The request's parameters are a multimap, so a name given twice shows up as two entries, and
  // the second insert fails.
  std::set<std::string> seen;
  for (const auto& [name, value] : req.params) {
    // An unknown name is outside text, so it is quoted and mended by Dump. The message for a
    // repeated name needs no such care, because that name has already matched an allowed one.
    if (!allowed.count(name)) return "unknown parameter " + Dump(name);
    if (!seen.insert(name).second) return "parameter " + name + " given twice";
  }
  return std::nullopt;
}

// What the three sources know of one agent. An entry is created only when one of them has
// something to put in it, so at least one member is set.
struct KnownAgent {
  std::optional<AgentLedger::Connected> connected;
  std::optional<StoredResult> last;
  std::optional<AgentSchedule> schedule;
};

// Every agent connected now, with a stored result or covered by a
// schedule, by account and machine; only account's when one is given. A
// machine scheduled by name that never logged in has no account yet and is
// left out.
ploz::ErrorOr<std::map<std::pair<std::string, std::string>, KnownAgent>> KnownAgents(
    const FleetApi& api, const std::optional<std::string>& account) {
  // The pair as key keeps machines of the same name under different accounts apart.
  std::map<std::pair<std::string, std::string>, KnownAgent> out;
  ploz::ErrorOr<std::vector<StoredResult>> latest = api.store->LatestAgentResults();
  if (!latest.ok()) return latest.error();
  for (const StoredResult& r : latest.value()) {
    if (!account || r.account == *account) out[{r.account, r.machine}].last = r;
  }
  // Departures are not consulted here: an agent that left is listed only if it has a stored result
  // or a schedule of its own.
  for (AgentLedger::Connected& c : api.ledger->ConnectedAgents()) {
    // The key is copied from c before the assignment moves c away; std::move by itself changes
    // nothing.
    if (!account || c.account == *account) out[{c.account, c.machine}].connected = std::move(c);
  }
  // The callback is unset when there is no scheduler, and calling an empty std::function would
  // throw.
  if (api.schedules) {
    for (AgentSchedule& sc : api.schedules()) {
      if (sc.account.empty() || (account && sc.account != *account)) continue;
      out[{sc.account, sc.machine}].schedule = std::move(sc);
    }
  }
  return out;
}

void Agents(const FleetApi& api, const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> account = Authenticated(api, req, res);
  if (!account) return;
  // Nothing is allowed here, so any query parameter gets a 400 and a mistyped filter is not
  // silently ignored.
  if (std::optional<std::string> bad = CheckParams(req, {})) return Error(res, 400, *bad);
  auto agents = KnownAgents(api, account);
  // The reply says only that the store failed; the store's own error text is not passed on.
  if (!agents.ok()) return Error(res, 500, "cannot read the store");
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, a] : agents.value()) {
    // The members are present for every agent, with null where nothing is known. The address is
    // that of the live connection, so it is null for an agent that is not connected.
    list.push_back(
        {{"machine", key.second},
         {"account", key.first},
         {"connected", a.connected.has_value()},
         {"address", a.connected ? nlohmann::json(a.connected->address) : nlohmann::json(nullptr)},
         {"connected_since",
          a.connected
              ? nlohmann::json(UtcText(std::chrono::system_clock::to_time_t(a.connected->since)))
              : nlohmann::json(nullptr)},
         {"last_result", a.last ? ResultJson(*a.last) : nlohmann::json(nullptr)},
         {"schedule", a.schedule ? ScheduleJson(*a.schedule) : nlohmann::json(nullptr)}});
  }
  res.set_content(Dump(list), "application/json");
}

// The query is checked in full before the store is read, so a bad parameter costs no store access.
// CheckParams has ruled out repeated names by the time single values are fetched.
void Results(const FleetApi& api, const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> account = Authenticated(api, req, res);
  if (!account) return;
  if (std::optional<std::string> bad = CheckParams(req, {"machine", "since", "limit", "format"})) {
    return Error(res, 400, *bad);
  }
  ResultQuery q;
  // The account comes from the credentials and is not a parameter, so a caller cannot ask for
  // another account's results.
  q.account = *account;
  q.limit = kDefaultLimit;
  if (req.has_param("machine")) {
    q.machine = req.get_param_value("machine");
    if (!IsShowableName(*q.machine)) {
      return Error(res, 400, "machine must be a name an agent can log in with");
    }
  }
  if (req.has_param("since")) {
    std::optional<int64_t> since = ParseRfc3339(req.get_param_value("since"));
    if (!since)
      return Error(res, 400, "since must be an RFC 3339 time, such as 2027-01-02T20:30:00Z");
    // Stored times are UTC texts of 1970 and later, compared as texts.
    q.since = UtcText(std::max<int64_t>(*since, 0));
  }
  if (req.has_param("limit")) {
    const std::string v = req.get_param_value("limit");
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character that does not fit, so "10x" is caught by the end
    // test, and 99999999999 by ec because it exceeds an int. "0" and "1001" parse well and fail
    // the range.
    if (v.empty() || v[0] == '-' || v[0] == '+' || ec != std::errc() ||
        end != v.data() + v.size() || n < 1 || n > kMostResults) {
      return Error(res, 400,
                   "limit must be a whole number from 1 to " + std::to_string(kMostResults));
    }
    q.limit = n;
  }
  // Only a missing parameter means json; an empty "format=" is refused by the next line.
  const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
  if (format != "json" && format != "csv") return Error(res, 400, "format must be json or csv");
  ploz::ErrorOr<std::vector<StoredResult>> results = api.store->ListResults(q);
  if (!results.ok()) return Error(res, 500, "cannot read the store");
  if (format == "csv") {
    // The header=present parameter tells the reader that the first line holds column names.
    res.set_content(Csv(results.value()), "text/csv; charset=utf-8; header=present");
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const StoredResult& r : results.value()) list.push_back(ResultJson(r));
  res.set_content(Dump(list), "application/json");
}

// Without metricsAuth the account stays unset and the samples cover the agents of every account.
// With it, only the per-agent samples narrow to the caller's account; the counters and the gauges
// of connected agents and servers remain those of the whole service.
void Metrics(const FleetApi& api, const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> account;
  if (api.metricsAuth) {
    account = Authenticated(api, req, res);
    if (!account) return;
  }
  // One copy of the counts serves all the samples below, including the gauge of connected agents.
  const AgentLedger::Counts n = api.ledger->counts();
  Exposition e;
  const std::pair<const char*, std::pair<uint64_t, const char*>> counters[] = {
      {"ploz_logins_total", {n.logins, "Agent logins the control server accepted."}},
      {"ploz_agent_drops_total",
       {n.drops, "Control connections of logged-in agents that ended, whatever the cause."}},
      {"ploz_tests_started_total", {n.testsStarted, "Starts the control server sent to agents."}},
      {"ploz_tests_finished_total", {n.testsFinished, "Started tests whose result was stored."}},
      {"ploz_tests_failed_total",
       {n.testsFailed,
        "Started tests that stored no result: no test authenticated within 2 minutes of the "
        "start, or none posted its result within 15 minutes."}},
      {"ploz_results_stored_total", {n.resultsStored, "Results stored, of every kind of run."}},
  };
  for (const auto& [name, c] : counters) {
    e.Family(name, "counter", c.second);
    e.Sample(name, static_cast<double>(c.first));
  }
  // Without a scheduler these two families are left out altogether, which differs from reporting
  // 0.
  if (api.scheduleCounts) {
    const ScheduleCounts sc = api.scheduleCounts();
    e.Family("ploz_scheduled_starts_total", "counter",
             "Scheduled starts sent to agents, each with a test server kept for its test.");
    e.Sample("ploz_scheduled_starts_total", static_cast<double>(sc.started));
    e.Family("ploz_scheduled_tests_missed_total", "counter",
             "Scheduled tests that could not run: the agent was not connected or busy at its "
             "time, no test claimed the start, or the test stored no result.");
    e.Sample("ploz_scheduled_tests_missed_total", static_cast<double>(sc.missed));
  }
  e.Family("ploz_agents_connected", "gauge", "Agents logged in to the control server now.");
  e.Sample("ploz_agents_connected", static_cast<double>(n.agentsConnected));
  e.Family("ploz_test_servers_up", "gauge",
           "Test servers offered to clients (those of other hosts while they answer).");
  e.Sample("ploz_test_servers_up", static_cast<double>(api.servers().size()));

  auto agents = KnownAgents(api, account);
  // The families collected so far are dropped with e, so a scrape gets either the full text or an
  // error, not a part that looks complete.
  if (!agents.ok()) return Error(res, 500, "cannot read the store");
  // One metric with a sample per agent. An unset result from value means that the agent gets no
  // sample for it, not a sample of 0.
  struct PerAgent {
    const char* name;
    const char* type;  // null: not shown (no scheduler)
    const char* help;
    std::function<std::optional<double>(const KnownAgent&)> value;
  };
  // Makes a reader for one figure of the last result. The scale turns milliseconds into the
  // seconds that the metric's name promises: 12.5 with 1e-3 gives 0.0125. The member is auto
  // because the figures need not share a type.
  auto figure = [](auto member, double scale) {
    return [member, scale](const KnownAgent& a) -> std::optional<double> {
      if (!a.last || !(a.last->figures.*member)) return std::nullopt;
      return static_cast<double>(*(a.last->figures.*member)) * scale;
    };
  };
  const PerAgent perAgent[] = {
      {"ploz_agent_connected", "gauge",
       "1 while the agent is logged in, 0 for an agent with a stored result or a schedule that "
       "is not.",
       [](const KnownAgent& a) { return a.connected ? 1.0 : 0.0; }},
      {"ploz_agent_download_bits_per_second", "gauge", "The agent's last result: download rate.",
       figure(&ResultFigures::downloadBps, 1)},
      {"ploz_agent_upload_bits_per_second", "gauge", "The agent's last result: upload rate.",
       figure(&ResultFigures::uploadBps, 1)},
      {"ploz_agent_idle_latency_seconds", "gauge",
       "The agent's last result: median latency while idle.",
       figure(&ResultFigures::idleLatencyMs, 1e-3)},
      {"ploz_agent_download_latency_seconds", "gauge",
       "The agent's last result: median latency under download load.",
       figure(&ResultFigures::downloadLatencyMs, 1e-3)},
      {"ploz_agent_upload_latency_seconds", "gauge",
       "The agent's last result: median latency under upload load.",
       figure(&ResultFigures::uploadLatencyMs, 1e-3)},
      {"ploz_agent_last_result_timestamp_seconds", "gauge",
       "When the agent's last result was stored, in seconds since 1970.",
       [](const KnownAgent& a) -> std::optional<double> {
         if (!a.last) return std::nullopt;
         std::optional<int64_t> t = ParseRfc3339(a.last->created);
         // A stored time that does not parse leaves the sample out and the rest of the metrics
         // intact.
         if (!t) return std::nullopt;
         return static_cast<double>(*t);
       }},
      {"ploz_agent_schedule_interval_seconds", api.schedules ? "gauge" : nullptr,
       "The interval of the schedule that covers the agent.",
       [](const KnownAgent& a) -> std::optional<double> {
         if (!a.schedule) return std::nullopt;
         return static_cast<double>(a.schedule->intervalSeconds);
       }},
      // A count that only grows while the service runs: a counter, so that
      // increase() sees through a restart.
      {"ploz_agent_scheduled_tests_missed_total", api.schedules ? "counter" : nullptr,
       "The agent's scheduled tests that could not run, since the service started.",
       [](const KnownAgent& a) -> std::optional<double> {
         if (!a.schedule) return std::nullopt;
         return static_cast<double>(a.schedule->missed);
       }},
  };
  // The metrics form the outer loop because the text format wants all samples of a family together
  // under its head; looping over agents first would scatter them.
  for (const PerAgent& m : perAgent) {
    if (m.type == nullptr) continue;
    e.Family(m.name, m.type, m.help);
    for (const auto& [key, a] : agents.value()) {
      // This tests whether a value is present, not whether it is nonzero, so a disconnected agent
      // still gets its sample of 0.
      if (std::optional<double> v = m.value(a)) {
        e.Sample(m.name, {{"account", key.first}, {"machine", key.second}}, *v);
      }
    }
  }
  res.set_content(e.text(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

// Each handler keeps its own copy of api, so the caller's object may go away after this call. The
// store, the ledger and the credentials that the copy points to must outlive the server's handling
// of requests.
void AddFleetRoutes(httplib::Server& server, const FleetApi& api) {
  server.Get("/speedtest/api/agents",
             [api](const httplib::Request& req, httplib::Response& res) { Agents(api, req, res); });
  server.Get("/speedtest/api/results", [api](const httplib::Request& req, httplib::Response& res) {
    Results(api, req, res);
  });
  server.Get("/metrics", [api](const httplib::Request& req, httplib::Response& res) {
    Metrics(api, req, res);
  });
}

}  // namespace standin
