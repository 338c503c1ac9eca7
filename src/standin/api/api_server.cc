#include "standin/api/api_server.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <zlib.h>
#include <nlohmann/json.hpp>

#include "platform/ip_address.h"
#include "standin/api/client_version.h"
#include "standin/api/envelope.h"
#include "standin/api/fleet_api.h"
#include "standin/api/result_figures.h"
#include "standin/pages/results_page.h"
#include "standin/serving/address.h"
#include "standin/serving/http_request.h"
#include "standin/serving/httplib_config.h"
#include "standin/serving/serve_loop.h"
#include "standin/serving/status_text.h"

namespace standin {
namespace {

constexpr size_t kMaxPayload = 16 * 1048576;
constexpr size_t kWorkers = 48;

void Json(httplib::Response& res, int status, const nlohmann::json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

void Switched(httplib::Response& res, const std::string& status) {
  int code = std::stoi(status);
  Json(res, code, {{"errormsg", StatusText(code)}});
}

// Escape sequences a hostile service might hide in its texts: a window
// title (OSC), a screen clear (CSI) and a C1 CSI.
constexpr char kEscapes[] =
    "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "31m";

// A gzip body of 256 MiB of blanks: about 1 MiB on the wire. Made when the
// server starts, so the first request is not held up by it.
const std::string& GzipBomb() {
  static const std::string bomb = [] {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    const std::string block(1 << 20, ' ');
    char buf[65536];
    for (int i = 0; i < 256; ++i) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
      z.avail_in = static_cast<uInt>(block.size());
      const int flush = i == 255 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        deflate(&z, flush);
        out.append(buf, sizeof buf - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
  }();
  return bomb;
}

}  // namespace

bool ApiServer::Hostile(const std::string& endpoint, const httplib::Request& req,
                        httplib::Response& res) const {
  if (std::string s = Fail(endpoint + "_stall"); !s.empty()) {
    // The head is not sent while the handler sleeps.
    std::this_thread::sleep_for(std::chrono::seconds(std::min(std::stoi(s), 600)));
  }
  if (std::string where = Fail(endpoint + "_redirect"); !where.empty()) {
    std::string target = req.target;
    std::string origin =
        where == "http"
            ? "http://" +
                  ploz::JoinHostPort(config_.servers.empty() || config_.servers[0].addresses.empty()
                                         ? std::string("127.0.0.1")
                                         : config_.servers[0].addresses[0],
                                     config_.testPort)
        : where == "ftp" ? "ftp://127.0.0.1:" + std::to_string(config_.testPort)
                         : "https://localhost:" + std::to_string(port_);
    res.status = 307;
    res.set_header("Location", origin + target);
    res.set_content("", "text/plain");
    return true;
  }
  if (std::string huge = Fail(endpoint + "_huge"); huge == "endless") {
    res.status = 200;
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string block(65536, ' ');
      return sink.write(block.data(), block.size());
    });
    return true;
  } else if (huge == "gzip") {
    res.status = 200;
    res.set_header("Content-Encoding", "gzip");
    // A type httplib does not compress again.
    res.set_content(GzipBomb(), "application/octet-stream");
    return true;
  }
  return false;
}

ApiServer::ApiServer(ApiConfig config, Credentials* credentials, Store* store, AgentLedger* ledger,
                     RequestLog* log)
    : config_(std::move(config)),
      credentials_(credentials),
      store_(store),
      ledger_(ledger),
      log_(log) {}

ApiServer::~ApiServer() {
  Stop();
}

std::string ApiServer::apiBase() const {
  return "https://" + UrlHost(config_.host) + ":" + std::to_string(port_) + "/speedtest/1.0";
}

std::string ApiServer::resultsBase() const {
  return "https://" + UrlHost(config_.host) + ":" + std::to_string(port_) + "/speedtest";
}

std::string ApiServer::ResultsBaseFor(const httplib::Request& req) const {
  const std::string came = req.get_header_value("Host");
  std::vector<std::string> names = config_.listenAddresses;
  names.push_back(config_.host);
  for (const std::string& n : names) {
    // Only a name of our own list is ever written back, never the header.
    const std::string own = UrlHost(n) + ":" + std::to_string(port_);
    if (!IsWildcardAddress(n) && strcasecmp(came.c_str(), own.c_str()) == 0) {
      return "https://" + own + "/speedtest";
    }
  }
  return resultsBase();
}

std::string ApiServer::Fail(const char* name) const {
  auto it = config_.fail.find(name);
  return it == config_.fail.end() ? "" : it->second;
}

std::optional<ploz::Error> ApiServer::Start(TlsIdentity* tls, int port) {
  for (const char* name : {"auth_huge", "servers_huge", "results_huge"}) {
    if (Fail(name) == "gzip") GzipBomb();
  }
  // A port free on the first address may be another program's on the
  // next: when the port was ours to pick, pick again.
  for (int attempt = 0;; ++attempt) {
    std::optional<ploz::Error> err = ListenAll(tls, port);
    if (!err || port != 0 || !err->Is(ploz::ErrorCode::kListen) || attempt == 19) return err;
    Stop();
  }
}

std::optional<ploz::Error> ApiServer::ListenAll(TlsIdentity* tls, int port) {
  port_ = port;
  for (const std::string& host : config_.listenAddresses) {
    auto server =
        std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) { return tls->Configure(&ctx); });
    if (!server->is_valid()) return ploz::Error("cannot set up TLS with " + tls->certPath());
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server->set_payload_max_length(kMaxPayload);
    server->set_read_timeout(30, 0);
    server->set_write_timeout(30, 0);
    server->set_keep_alive_max_count(100);
    Routes(*server);
    std::thread thread;
    const int bound = BindAndServe(*server, host, port_, &thread);
    if (bound <= 0) {
      return ploz::Error(ploz::ErrorCode::kListen, "cannot listen on " + UrlHost(host) + ":" +
                                                       std::to_string(port_) + " for the API");
    }
    port_ = bound;  // the other addresses take the same port
    servers_.push_back(std::move(server));
    threads_.push_back(std::move(thread));
  }
  return std::nullopt;
}

std::vector<TestServerSpec> ApiServer::ListedServers() const {
  return config_.listedServers ? config_.listedServers() : config_.servers;
}

void ApiServer::Stop() {
  for (auto& server : servers_) server->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  servers_.clear();
}

void ApiServer::Routes(httplib::SSLServer& s) {
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::string line = req.method + " " + MaskTarget(req.target) + " " + std::to_string(res.status);
    if (req.path == "/speedtest/1.0/auth") line += " body: " + MaskForm(req.body.substr(0, 512));
    log_->Add("api", line);
  });
  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        res.status = 500;
        res.set_content("Internal Server Error\n", "text/plain");
      });

  s.Post("/speedtest/1.0/auth", [this](const httplib::Request& req, httplib::Response& res) {
    if (Hostile("auth", req, res)) return;
    if (std::string st = Fail("auth_status"); !st.empty()) return Switched(res, st);
    if (std::string body = Fail("auth_body"); !body.empty()) {
      res.set_content(body, "application/json");
      return;
    }
    std::map<std::string, std::string> form = ParseForm(req.body);
    bool ok = false;
    KeyOwner owner;
    if (form.count("uname") && form.count("upassword")) {
      ok = credentials_->CheckPassword(form["uname"], form["upassword"]);
      if (ok) owner.account = form["uname"];
    } else if (form.count("apikey")) {
      ok = credentials_->IsApiKey(form["apikey"]);
    }
    if (!ok) return Json(res, 401, {{"errormsg", "Invalid credentials"}});
    // A test that an agent was started for authenticates with the agent's
    // account from the agent's address.
    if (std::optional<AgentLedger::Claim> claim =
            ledger_->ClaimStart(owner.account, req.remote_addr)) {
      owner.machine = claim->machine;
      owner.test = claim->test;
      log_->Add("api", "test " + std::to_string(claim->test) + " of agent " + claim->machine +
                           " authenticated");
    }
    Json(res, 200, {{"key", credentials_->IssueTempKey(req.get_param_value("v"), owner)}});
  });

  s.Post(R"(/speedtest/1\.0/?)", [this](const httplib::Request& req, httplib::Response& res) {
    if (Hostile("servers", req, res)) return;
    if (std::string st = Fail("servers_status"); !st.empty()) return Switched(res, st);
    if (std::string body = Fail("servers_body"); !body.empty()) {
      res.set_content(body, "application/json");
      return;
    }
    if (!credentials_->IsApiKey(req.get_param_value("apikey"))) {
      return Json(res, 401, {{"errormsg", "API key is invalid"}});
    }
    std::string minVersion = Fail("min_version");
    if (minVersion.empty()) minVersion = config_.minVersion;
    if (!minVersion.empty()) {
      // The server-list request carries no version; the one given at /auth counts.
      std::optional<std::string> v = credentials_->TempKeyVersion(req.get_param_value("req"));
      if (!v || VersionOlder(*v, minVersion)) {
        return Json(res, 410, {{"errormsg", "A newer client version is required"}});
      }
    }
    // The results key carries on whom the temporary key was issued for.
    const KeyOwner owner =
        credentials_->TempKeyOwner(req.get_param_value("req")).value_or(KeyOwner{});
    nlohmann::json servers = nlohmann::json::array(), locations = nlohmann::json::array(),
                   rids = nlohmann::json::array();
    const std::string suffix = Fail("servers_address_suffix");
    const bool escapes = Fail("texts_escape") == "1";
    // ipv4=1 or ipv6=1 alone: the servers with an address of that family,
    // each with those addresses only; neither or both: everything.
    const bool want4 = req.get_param_value("ipv4") == "1";
    const bool want6 = req.get_param_value("ipv6") == "1";
    std::vector<TestServerSpec> listed = ListedServers();
    // A started test runs where the scheduler kept room for it, so that no
    // test server carries more tests at once than it allows. Should that
    // server have left the list, the test gets the others rather than none.
    if (std::optional<int64_t> kept = owner.test != 0 && config_.reservedServer
                                          ? config_.reservedServer(owner.machine)
                                          : std::nullopt) {
      auto other = [&](const TestServerSpec& srv) { return srv.id != *kept; };
      if (!std::all_of(listed.begin(), listed.end(), other)) std::erase_if(listed, other);
    }
    for (const auto& srv : listed) {
      std::string ips;
      for (const auto& a : srv.addresses) {
        const bool v6 = ploz::IsIPv6Literal(a);
        if (want4 != want6 && v6 != want6) continue;
        ips += (ips.empty() ? "https://" : " https://") + a + suffix;
      }
      if (ips.empty()) continue;
      servers.push_back(ips);
      locations.push_back(escapes ? kEscapes + srv.location : srv.location);
      rids.push_back(std::to_string(srv.id));
    }
    if (std::string n = Fail("servers_nesting"); !n.empty()) {
      // Built as text: a value this deep would make the JSON library recurse.
      const size_t depth = std::stoul(n);
      res.status = 200;
      res.set_content("{\"key\":\"" + credentials_->IssueResultsKey(owner) + "\",\"servers\":" +
                          std::string(depth, '[') + std::string(depth, ']') + "}",
                      "application/json");
      return;
    }
    Json(res, 200,
         {{"key", credentials_->IssueResultsKey(owner)},
          {"servers", servers},
          {"locations", locations},
          {"server_rids", rids}});
  });

  s.Post("/speedtest/post", [this](const httplib::Request& req, httplib::Response& res) {
    if (Hostile("results", req, res)) return;
    std::string st = Fail("results_status"), body = Fail("results_body");
    if (!st.empty() || !body.empty()) {
      res.status = st.empty() ? 200 : std::stoi(st);
      res.set_content(body.empty() ? std::string(StatusText(res.status)) + "\n" : body,
                      body.empty() ? "text/plain" : "application/json");
      return;
    }
    EnvelopeCheck check = CheckEnvelope(
        req.body, [this](const std::string& k) { return credentials_->IsResultsKey(k); });
    if (!check.error.empty()) return Json(res, 400, {{"error", check.error}});
    StoredResult r;
    r.key = check.envelope.key;
    r.envelope = req.body;
    r.document = check.envelope.document.dump();
    r.annotation = check.envelope.annotation;
    const KeyOwner owner = credentials_->ResultsKeyOwner(r.key).value_or(KeyOwner{});
    r.account = owner.account;
    r.machine = owner.machine;
    r.address = PlainAddress(req.remote_addr);
    r.serverId = UsedServer(check.envelope.document, config_.servers);
    r.figures = ReadResultFigures(check.envelope.document);
    if (store_->InsertResult(&r)) {
      return Json(res, 500, {{"error", "cannot store the result"}});
    }
    ledger_->ResultStored(owner.test);
    std::string url = ResultsBaseFor(req) + "/results/" + r.id;
    if (Fail("texts_escape") == "1") url += kEscapes;
    Json(res, 200, {{"url", url}});
  });

  FleetApi fleet;
  fleet.credentials = credentials_;
  fleet.store = store_;
  fleet.ledger = ledger_;
  fleet.servers = [this] { return ListedServers(); };
  fleet.metricsAuth = config_.metricsAuth;
  fleet.schedules = config_.schedules;
  fleet.scheduleCounts = config_.scheduleCounts;
  AddFleetRoutes(s, fleet);

  s.Get(R"(/speedtest/results/([0-9a-f]{1,64})(\.json|/envelope)?)",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::optional<StoredResult> r = store_->FindResult(req.matches[1].str());
          if (!r) {
            res.status = 404;
            res.set_content("Not Found\n", "text/plain");
            return;
          }
          std::string kind = req.matches[2].str();
          if (kind == ".json") {
            res.set_content(r->document, "application/json");
          } else if (kind == "/envelope") {
            res.set_content(r->envelope, "application/json");
          } else {
            nlohmann::json doc = nlohmann::json::parse(r->document, nullptr, false);
            res.set_content(RenderResultsPage(*r, doc.is_object() ? doc : nlohmann::json::object(),
                                              ResultsBaseFor(req) + "/results/" + r->id),
                            "text/html; charset=utf-8");
          }
        });
}

}  // namespace standin
