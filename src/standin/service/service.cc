/*
 * Builds the whole service from its options and takes it down again. Start first prepares the
 * state directory, certificates, log, database and accounts, then brings up the test servers, the
 * API, the control server, the scheduler's turns and the admin interface, each piece needing
 * pointers or ports from earlier ones. With the test-servers role it stops after the test servers
 * and makes no state. Later changes reach the pieces through callbacks: the API and the scheduler
 * ask ListedServers which servers answer now, and the scheduler sends its starts through the
 * control server.
 */
#include "standin/service/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "standin/access/key_secret.h"
#include "standin/access/users_file.h"
#include "standin/serving/address.h"
#include "standin/serving/certs.h"
#include "standin/serving/net.h"

namespace standin {

Service::Service(Options options) : options_(std::move(options)) {}

Service::~Service() {
  // After an explicit Stop this runs it a second time on the same objects, so the Stop of each
  // part has to bear being repeated. It also ends what a failed Start left running.
  Stop();
}

std::optional<ploz::Error> WriteEnvFile(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string text;
  for (const auto& [k, v] : settings) text += k + "=" + v + "\n";
  // The temporary file lies beside the target because a rename replaces a file in one step only
  // within one file system. The process id keeps two services writing the same path from sharing a
  // temporary file.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ploz::Error("cannot write " + tmp + ": " + strerror(errno));
  // Clients on other hosts get a copy: readable by all whatever the umask.
  bool ok = fchmod(fd, 0644) == 0;
  // The call stands before "&& ok" in each of these lines, so a failed step does not skip the
  // later ones and the descriptor is closed in every case. A short write counts as a failure.
  ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ok;
  // The data goes to disk before the rename, so that after a crash the final name does not stand
  // for contents that were never written.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // Copied before unlink, which may overwrite errno.
    std::string e = strerror(errno);
    unlink(tmp.c_str());
    return ploz::Error("cannot write " + path + ": " + e);
  }
  return std::nullopt;
}

namespace {

// The addresses come apart from the options because the callers differ: a test-server host binds
// every configured address, the full service only those of its own host.
TestServerConfig TestServerSettings(const Options& o, std::vector<std::string> addresses) {
  TestServerConfig tc;
  tc.addresses = std::move(addresses);
  tc.downloadSize = o.downloadSize;
  tc.paceDownloadBps = o.paceDownloadBps;
  tc.paceUploadBps = o.paceUploadBps;
  tc.probeDelayMs = o.probeDelayMs;
  tc.fail = o.fail;
  return tc;
}

// Every address of the servers once: an address that two servers share
// (loopback has one IPv6 address) is bound once, and both answer on it.
std::vector<std::string> TestServerAddresses(const Options& o) {
  std::vector<std::string> out;
  for (const auto& s : o.servers) {
    for (const auto& a : s.addresses) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace

std::optional<ploz::Error> Service::StartTestServersOnly() {
  // Upload keys come from the service on another host: checked by their
  // signature, with no state of our own.
  ploz::ErrorOr<std::string> secret = ReadKeySecret(options_.keySecretFile);
  if (!secret.ok()) return secret.error();
  // No API keys are passed, since this role starts no API.
  credentials_ = std::make_unique<Credentials>(std::vector<std::string>{},
                                               std::chrono::seconds(options_.tempKeyTtlSeconds));
  credentials_->SetKeySecret(secret.value());
  tests_ = std::make_unique<TestServers>(
      TestServerSettings(options_, TestServerAddresses(options_)), credentials_.get(), &log_);
  // No other port will do: clients reach every test server on the port the
  // service names.
  return tests_->Start(options_.testPort);
}

// Computed anew on each call. A server with a local address and a silent remote one is listed with
// the local one alone; with only the silent one it is left out. remote_ is filled before the
// callers of this start and does not change afterwards, and watch_ is consulted only for addresses
// in remote_, so it may be null when there are none.
std::vector<TestServerSpec> Service::ListedServers() const {
  std::vector<TestServerSpec> out;
  for (const TestServerSpec& s : options_.servers) {
    TestServerSpec listed = s;
    listed.addresses.clear();
    for (const std::string& a : s.addresses) {
      if (!remote_.count(a) || watch_->Live(a)) listed.addresses.push_back(a);
    }
    if (!listed.addresses.empty()) out.push_back(std::move(listed));
  }
  return out;
}

// An error returns at once and leaves the parts already started running until Stop or the
// destructor. With the test-servers role the scheduler, API, control and admin objects stay null,
// so scheduler() and control() must not be used then.
std::optional<ploz::Error> Service::Start(std::vector<std::string>* notices) {
  // Every agent holds a control connection open: the default limit of 1024
  // files would cap the fleet long before memory does.
  RaiseOpenFilesLimit();
  if (options_.role == Options::Role::kTestServers) return StartTestServersOnly();
  std::error_code ec;
  std::filesystem::create_directories(options_.stateDir, ec);
  if (ec) return ploz::Error("cannot create " + options_.stateDir + ": " + ec.message());
  // Clients get absolute paths whatever their working directory.
  options_.stateDir = std::filesystem::absolute(options_.stateDir).lexically_normal().string();
  const std::string& dir = options_.stateDir;
  chmod(dir.c_str(), 0700);  // keys, tokens and results live here

  std::vector<std::string> dnsNames;
  if (!options_.hostname.empty()) dnsNames.push_back(options_.hostname);
  // Done even when the operator brings a certificate; without one, tls_.Load further down reads
  // the files made here.
  if (std::optional<ploz::Error> e = EnsureCertificates(dir, options_.listenAddresses, dnsNames)) {
    return e;
  }
  if (std::optional<ploz::Error> e = log_.Open(dir + "/requests.log")) return e;
  if (std::optional<ploz::Error> e = store_.Open(dir + "/standin.db")) return e;
  credentials_ = std::make_unique<Credentials>(options_.apiKeys,
                                               std::chrono::seconds(options_.tempKeyTtlSeconds));
  // Needs the store open and credentials_ made, as the accounts go through both.
  if (std::optional<ploz::Error> e = LoadAccounts(notices)) return e;
  // Test servers on other hosts check upload keys with this secret.
  ploz::ErrorOr<std::string> secret = LoadOrMakeKeySecret(dir + "/testservers.key");
  if (!secret.ok()) return secret.error();
  credentials_->SetKeySecret(secret.value());

  // An address of another host is listed, not bound: a test-server host
  // serves it (--role test-servers) and the watch tells whether it answers.
  std::vector<std::string> local;
  for (const std::string& a : TestServerAddresses(options_)) {
    if (IsLocalAddress(a)) {
      local.push_back(a);
    } else {
      remote_.insert(a);
      notices->push_back("ploz-standin: test server " + a +
                         " is not an address of this host: listed while it answers on port " +
                         std::to_string(options_.testPort) + ", not served here");
    }
  }
  if (!remote_.empty() && options_.testPort == 0) {
    return ploz::Error(
        "--test-port 0 picks a port of this host, but test servers of other hosts"
        " need the port they serve on");
  }
  tests_ =
      std::make_unique<TestServers>(TestServerSettings(options_, local), credentials_.get(), &log_);
  // Suppose port 80 is refused for lack of permission and all servers are local: denied is true,
  // the second Start takes port 0, e becomes empty and a notice names the port obtained. With a
  // remote server the first error stays in e and is returned below.
  std::optional<ploz::Error> e = tests_->Start(options_.testPort);
  bool denied = e && e->Is(ploz::ErrorCode::kPermissionDenied);
  // Another port will do only when every test server is here.
  if (options_.testPort != 0 && remote_.empty() &&
      (denied || (e && e->Is(ploz::ErrorCode::kAddressInUse)))) {
    std::string why = denied ? "no permission (not root)" : "port in use";
    e = tests_->Start(0);
    if (!e) {
      notices->push_back("ploz-standin: cannot use test port " + std::to_string(options_.testPort) +
                         " (" + why + "); test servers listen on port " +
                         std::to_string(tests_->port()) + " instead");
    }
  }
  if (e) return e;
  if (!remote_.empty()) {
    WatchConfig wc;
    wc.addresses.assign(remote_.begin(), remote_.end());
    // The same port as the remote hosts use: with remote addresses, both port 0 and the fallback
    // to another port are ruled out above.
    wc.port = tests_->port();
    wc.period = std::chrono::seconds(options_.watchPeriodSeconds);
    wc.timeout = std::chrono::seconds(options_.watchTimeoutSeconds);
    watch_ = std::make_unique<ServerWatch>(wc, [this](const std::string& line) {
      log_.Add("watch", line);
      std::fprintf(stderr, "ploz-standin: %s\n", line.c_str());
    });
    watch_->Start();
  }

  SchedulerConfig sc;
  sc.testsPerServer = options_.testsPerServer;
  sc.timeScale = options_.timeScale;
  sc.servers = [this] {
    std::vector<int64_t> ids;
    for (const TestServerSpec& s : ListedServers()) ids.push_back(s.id);
    return ids;
  };
  // control_ is still null when this lambda is made. It is looked up at the call, and the
  // scheduler is started only after control_ exists.
  sc.sendStart = [this](const std::string& machine) { return !control_->StartTest(machine); };
  sc.log = [this](const std::string& line) { log_.Add("schedule", line); };
  scheduler_ = std::make_unique<Scheduler>(sc, &store_, &ledger_);
  if (std::optional<ploz::Error> e2 = scheduler_->Load()) return e2;
  // The ledger and the scheduler refer to each other, so this link can be set only once both
  // exist.
  ledger_.SetOutcomes(scheduler_.get());
  ledgerEvents_.SetScheduler(scheduler_.get());

  // Takes the port really bound, which may differ from the option after a fallback; hence the test
  // servers start before the API is configured.
  ApiConfig ac{options_.fail,  options_.minVersion,      options_.servers,
               tests_->port(), options_.listenAddresses, ServiceHost(options_),
               nullptr};
  if (watch_) ac.listedServers = [this] { return ListedServers(); };
  ac.metricsAuth = options_.metricsAuth;
  ac.reservedServer = [this](const std::string& machine) {
    return scheduler_->ReservedServer(machine);
  };
  ac.schedules = [this] { return scheduler_->Schedules(); };
  ac.scheduleCounts = [this] {
    const Scheduler::Counts c = scheduler_->counts();
    return ScheduleCounts{c.scheduledStarts, c.missed};
  };
  api_ = std::make_unique<ApiServer>(ac, credentials_.get(), &store_, &ledger_, &log_);
  // certFile alone decides for both files, so certificate and key come from the same source.
  const bool own = !options_.certFile.empty();
  if (std::optional<ploz::Error> e2 =
          tls_.Load(own ? options_.certFile : CertPathsIn(dir).serverCert,
                    own ? options_.keyFile : CertPathsIn(dir).serverKey)) {
    return e2;
  }
  if (std::optional<ploz::Error> e2 = api_->Start(&tls_, options_.apiPort)) return e2;

  ControlConfig cc;
  cc.pingPeriodSeconds = options_.pingPeriodSeconds;
  cc.listenAddresses = options_.listenAddresses;
  cc.events = &ledgerEvents_;
  // The count comes first because at() throws for a missing key.
  cc.silent = options_.fail.count("control_silent") && options_.fail.at("control_silent") == "1";
  cc.startOnLogin = options_.startOnLogin;
  cc.agentNetworks = options_.agentNetworks;
  // Three cases: no entry leaves the default reply of ControlConfig, "none" gives an empty reply,
  // and other text is used as it stands.
  if (auto it = options_.fail.find("control_login_reply"); it != options_.fail.end()) {
    cc.loginReply = it->second == "none" ? "" : it->second;
  }
  cc.pingFirst =
      options_.fail.count("control_ping_first") && options_.fail.at("control_ping_first") == "1";
  control_ = std::make_unique<ControlServer>(cc, credentials_.get(), &log_);
  if (std::optional<ploz::Error> e2 = control_->Start(options_.controlPort)) return e2;

  // Turns come due only once every endpoint a test needs is up.
  scheduler_->Start();

  admin_ = std::make_unique<AdminServer>(control_.get(), scheduler_.get(), &log_);
  if (std::optional<ploz::Error> e2 = admin_->Start(dir, options_.adminPort)) return e2;

  // Written last, when the ports are known and the endpoints it names are already up.
  if (!options_.envFile.empty()) {
    if (std::optional<ploz::Error> e2 = WriteEnvFile(options_.envFile, ClientSettings())) {
      return e2;
    }
  }
  return std::nullopt;
}

std::optional<ploz::Error> Service::LoadAccounts(std::vector<std::string>* notices) {
  std::vector<Account> accounts = options_.users;
  // options() exposes options_ for the life of the service, so its passwords go as soon as they
  // are copied.
  WipePasswords(&options_.users);
  if (!options_.usersFile.empty()) {
    ploz::ErrorOr<std::vector<Account>> fromFile = ReadUsersFile(options_.usersFile);
    if (!fromFile.ok()) return fromFile.error();
    for (const Account& a : fromFile.value()) {
      bool twice = std::any_of(accounts.begin(), accounts.end(),
                               [&a](const Account& b) { return b.name == a.name; });
      // A name given twice is an error instead of one entry silently winning over the other.
      if (twice) {
        WipePasswords(&accounts);
        return ploz::Error("account " + a.name + " is given both by --user and in " +
                           options_.usersFile);
      }
      accounts.push_back(a);
    }
    // The loop copied each account, so this is a further set of the passwords to wipe.
    std::vector<Account> read = std::move(fromFile).value();
    WipePasswords(&read);
  }
  // A well-known password is only for a service that has no other account.
  if (accounts.empty()) {
    accounts.push_back({"demo", "demo"});
    notices->push_back(
        "ploz-standin: no account configured (--users-file, --user): the built-in account demo "
        "with the password demo is on");
  }
  // The result is held so that the wipe runs on failure as well as on success.
  std::optional<ploz::Error> e = credentials_->LoadAccounts(accounts, &store_);
  WipePasswords(&accounts);
  return e;
}

std::optional<ploz::Error> Service::ReloadCertificate() {
  return tls_.Reload();
}

// Each pointer is checked because a failed Start or the test-servers role leaves some unset. The
// scheduler stops before the control server, through which it sends starts.
void Service::Stop() {
  // The HTTPS side first, so that no new temporary key reaches a test server.
  if (watch_) watch_->Stop();
  if (admin_) admin_->Stop();
  if (scheduler_) scheduler_->Stop();
  if (api_) api_->Stop();
  if (control_) control_->Stop();
  if (tests_) tests_->Stop();
}

// Call only after a successful Start: the ports are read from the running endpoints. The early
// return is needed because the test-servers role has no api_ or control_.
std::vector<std::pair<std::string, std::string>> Service::ClientSettings() const {
  if (options_.role == Options::Role::kTestServers) {
    return {{"PLOZ_TEST_PORT", std::to_string(tests_->port())}};
  }
  std::vector<std::pair<std::string, std::string>> settings = {
      {"PLOZ_API_URL", api_->apiBase()},
      {"PLOZ_RESULTS_URL", api_->resultsBase()},
      {"PLOZ_CONTROL_ADDR",
       UrlHost(ServiceHost(options_)) + ":" + std::to_string(control_->port())},
      {"PLOZ_CA_FILE", CertPathsIn(options_.stateDir).caCert},
      {"PLOZ_TEST_PORT", std::to_string(tests_->port())}};
  // The CA made here signs only the generated certificate.
  if (!options_.certFile.empty()) {
    std::erase_if(settings, [](const auto& kv) { return kv.first == "PLOZ_CA_FILE"; });
  }
  return settings;
}

}  // namespace standin
