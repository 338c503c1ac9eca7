#include "standin/admin/admin_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "standin/access/names.h"
#include "standin/fleet/schedule_slots.h"
#include "standin/serving/certs.h"
#include "standin/serving/httplib_config.h"
#include "standin/serving/serve_loop.h"
#include "standin/store/secrets.h"

namespace standin {
namespace {

// Machine names come from agents: bytes that are not UTF-8 go out as
// U+FFFD rather than failing the answer.
void Answer(httplib::Response& res, int status, const nlohmann::json& j) {
  res.status = status;
  res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

std::string ReadToken(const std::string& path) {
  std::ifstream in(path);
  std::string t;
  std::getline(in, t);
  return t.size() == 64 ? t : "";
}

std::string CreateToken(const std::string& path, std::string* token) {
  *token = RandomHex(32);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + path + ": " + strerror(errno);
  fchmod(fd, 0600);
  std::string line = *token + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ok = close(fd) == 0 && ok;
  return ok ? "" : "cannot write " + path;
}

}  // namespace

std::string AdminTokenPath(const std::string& stateDir) {
  return stateDir + "/admin.token";
}
std::string AdminUrlPath(const std::string& stateDir) {
  return stateDir + "/admin.url";
}

AdminServer::AdminServer(ControlServer* control, Scheduler* scheduler, RequestLog* log)
    : control_(control), scheduler_(scheduler), log_(log) {}

AdminServer::~AdminServer() {
  Stop();
}

void AdminServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<ploz::Error> AdminServer::Start(const std::string& stateDir, int port) {
  token_ = ReadToken(AdminTokenPath(stateDir));
  if (token_.empty()) {
    if (std::string e = CreateToken(AdminTokenPath(stateDir), &token_); !e.empty()) {
      return ploz::Error(e);
    }
  }
  CertPaths certs = CertPathsIn(stateDir);
  if (std::optional<ploz::Error> e = tls_.Load(certs.serverCert, certs.serverKey)) return e;
  server_ =
      std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) { return tls_.Configure(&ctx); });
  if (!server_->is_valid()) return ploz::Error("cannot set up TLS for the admin interface");
  server_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  server_->set_payload_max_length(4096);
  server_->set_read_timeout(10, 0);

  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (ConstantTimeEqual(req.get_header_value("Authorization"), "Bearer " + token_)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 401;
    res.set_content("{\"error\":\"missing or wrong admin token\"}", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    log_->Add("admin", req.method + " " + req.target + " " + std::to_string(res.status));
  });
  server_->Get("/agents", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    for (const AgentInfo& a : control_->Agents()) {
      list.push_back({{"machine", a.machine},
                      {"user", a.user},
                      {"connected_seconds", a.connectedSeconds},
                      {"last_heard_seconds", a.lastHeardSeconds},
                      {"logins", a.logins},
                      {"pongs", a.pongs},
                      {"keep_alives", a.keepAlives},
                      {"last_line", a.lastLine},
                      {"address", a.address},
                      {"refused_logins", a.refusedLogins},
                      {"last_refused_from", a.lastRefusedFrom},
                      {"last_refused_seconds", a.lastRefusedSeconds},
                      {"last_refused_why", a.lastRefusedWhy}});
    }
    res.set_content(list.dump(), "application/json");
  });
  // POST /start and /drop act on one machine: 200 with what was done, or
  // 404 with why not.
  auto machineAction = [this](const char* path, const char* done, auto action) {
    server_->Post(path, [this, done, action](const httplib::Request& req, httplib::Response& res) {
      std::string machine = req.get_param_value("machine");
      std::optional<ploz::Error> e = (control_->*action)(machine);
      res.status = e ? 404 : 200;
      res.set_content(e ? nlohmann::json{{"error", e->message()}}.dump()
                        : nlohmann::json{{done, machine}}.dump(),
                      "application/json");
    });
  };
  machineAction("/drop", "dropped", &ControlServer::Drop);
  // POST /start: 200 when "start" went out, 202 while it waits for a test
  // server, 409 for an agent whose last start has not ended, 404 for one
  // not logged in.
  server_->Post("/start", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string machine = req.get_param_value("machine");
    if (!IsShowableName(machine)) {
      return Answer(res, 400, {{"error", "MACHINE must be a name an agent can log in with"}});
    }
    switch (scheduler_->StartNow(machine)) {
      case StartAnswer::kSent:
        return Answer(res, 200, {{"started", machine}});
      case StartAnswer::kQueued:
        return Answer(res, 202, {{"queued", machine}});
      case StartAnswer::kBusy:
        return Answer(
            res, 409,
            {{"error", machine + " is busy: its last start has not ended (a test ends when "
                                 "its result is stored, or fails 2 minutes after a start no "
                                 "test answered, 15 after a test that stored no result)"}});
      case StartAnswer::kNotConnected:
        return Answer(res, 404, {{"error", "no agent is logged in as " + machine}});
    }
  });
  // POST /schedule: machine=NAME or all=1; interval=SECONDS or off;
  // slip=FRACTION with SECONDS.
  server_->Post("/schedule", [this](const httplib::Request& req, httplib::Response& res) {
    const bool all = req.get_param_value("all") == "1";
    const std::string machine = req.get_param_value("machine");
    const std::string interval = req.get_param_value("interval");
    if (all == req.has_param("machine")) {
      return Answer(res, 400, {{"error", "give a MACHINE or --all"}});
    }
    if (!all && !IsShowableName(machine)) {
      return Answer(res, 400, {{"error", "MACHINE must be a name an agent can log in with"}});
    }
    std::optional<ScheduleRule> rule;
    if (interval != "off") {
      ploz::ErrorOr<int64_t> seconds = ParseIntervalSeconds(interval);
      if (!seconds.ok()) return Answer(res, 400, {{"error", seconds.error().message()}});
      rule = ScheduleRule{seconds.value(), 1.0};
      if (req.has_param("slip")) {
        ploz::ErrorOr<double> slip = ParseSlip(req.get_param_value("slip"));
        if (!slip.ok()) return Answer(res, 400, {{"error", slip.error().message()}});
        rule->slip = slip.value();
      }
    } else if (req.has_param("slip")) {
      return Answer(res, 400, {{"error", "--slip goes with SECONDS, not with off"}});
    }
    const std::optional<std::string> who = all ? std::nullopt : std::optional(machine);
    ploz::ErrorOr<bool> had = scheduler_->SetSchedule(who, rule);
    if (!had.ok()) return Answer(res, 500, {{"error", had.error().message()}});
    if (!rule && !had.value()) {
      return Answer(res, 404,
                    {{"error", all ? std::string("no fleet-wide schedule is set")
                                   : machine + " has no schedule of its own"}});
    }
    nlohmann::json j = {{"machine", all ? nlohmann::json(nullptr) : nlohmann::json(machine)},
                        {"fleet_wide", all},
                        {"interval_seconds",
                         rule ? nlohmann::json(rule->intervalSeconds) : nlohmann::json(nullptr)},
                        {"slip", rule ? nlohmann::json(rule->slip) : nlohmann::json(nullptr)},
                        {"replaced", had.value()}};
    // A machine's own schedule gone, the fleet-wide one covers it again.
    if (!all && !rule) {
      std::optional<ScheduleRule> fleet = scheduler_->FleetSchedule();
      j["follows_fleet_wide"] = fleet
                                    ? nlohmann::json({{"interval_seconds", fleet->intervalSeconds},
                                                      {"slip", fleet->slip}})
                                    : nlohmann::json(nullptr);
    }
    Answer(res, 200, j);
  });
  server_->Post("/listen", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string state = req.get_param_value("state");
    std::optional<ploz::Error> e = state == "on" || state == "off"
                                       ? control_->SetListening(state == "on")
                                       : ploz::Error("state must be on or off");
    res.status = e ? 400 : 200;
    res.set_content(e ? nlohmann::json{{"error", e->message()}}.dump()
                      : nlohmann::json{{"listening", state}}.dump(),
                    "application/json");
  });
  // POST /send: "text" as given, or "bytes" = N filler bytes without a line
  // feed (up to 16 MiB), for lines longer than a request may be.
  server_->Post("/send", [this](const httplib::Request& req, httplib::Response& res) {
    std::string machine = req.get_param_value("machine");
    std::string bytes = req.get_param_value("text");
    if (req.has_param("bytes")) {
      uint64_t n = 0;
      const std::string v = req.get_param_value("bytes");
      for (char c : v) n = (c >= '0' && c <= '9' && n < (1u << 25)) ? n * 10 + (c - '0') : ~0ull;
      if (v.empty() || n > (16u << 20)) {
        res.status = 400;
        res.set_content(nlohmann::json{{"error", "bytes must be 0 to 16777216"}}.dump(),
                        "application/json");
        return;
      }
      bytes.assign(n, 'x');
    }
    std::optional<ploz::Error> e = control_->SendRaw(machine, bytes);
    res.status = e ? 404 : 200;
    res.set_content(e ? nlohmann::json{{"error", e->message()}}.dump()
                      : nlohmann::json{{"sent", bytes.size()}}.dump(),
                    "application/json");
  });

  port_ = BindAndServe(*server_, "127.0.0.1", port, &thread_);
  if (port_ <= 0) {
    return ploz::Error(ploz::ErrorCode::kListen,
                       "cannot listen on 127.0.0.1:" + std::to_string(port) + " for admin");
  }

  std::string url = "https://127.0.0.1:" + std::to_string(port_) + "\n";
  std::string path = AdminUrlPath(stateDir), tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << url;
    if (!out) return ploz::Error("cannot write " + tmp);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) return ploz::Error("cannot write " + path);
  return std::nullopt;
}

}  // namespace standin
