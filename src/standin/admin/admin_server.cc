#include "standin/admin/admin_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "standin/serving/certs.h"
#include "standin/serving/httplib_config.h"
#include "standin/serving/serve_loop.h"
#include "standin/store/secrets.h"

namespace standin {
namespace {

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

AdminServer::AdminServer(ControlServer* control, RequestLog* log) : control_(control), log_(log) {}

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
  machineAction("/start", "started", &ControlServer::StartTest);
  machineAction("/drop", "dropped", &ControlServer::Drop);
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
