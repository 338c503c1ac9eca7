// The service as a whole: its startup, the client settings it writes, the
// failure switches across every endpoint, and the ports and state it keeps
// across runs.
#include "standin/service/service.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "standin/admin/admin_server.h"
#include "standin/service/options.h"
#include "standin/service/service_testing.h"
#include "standin/serving/address.h"
#include "standin/serving/certs.h"
#include "standin/serving/httplib_config.h"
#include "standin/serving/net.h"

namespace standin {
namespace {

TEST(ServiceTest, WritesClientSettingsOnceEveryEndpointListens) {
  Standin s;
  ASSERT_EQ(s.error, "");
  ASSERT_EQ(s.settings.size(), 5u);
  EXPECT_EQ(s.settings["PLOZ_API_URL"],
            "https://127.0.0.1:" + std::to_string(s.apiPort()) + "/speedtest/1.0");
  EXPECT_EQ(s.settings["PLOZ_RESULTS_URL"],
            "https://127.0.0.1:" + std::to_string(s.apiPort()) + "/speedtest");
  EXPECT_EQ(s.settings["PLOZ_CONTROL_ADDR"], "127.0.0.1:" + std::to_string(s.controlPort()));
  EXPECT_EQ(s.settings["PLOZ_CA_FILE"], s.stateDir() + "/ca.pem");
  EXPECT_GT(s.testPort(), 0);
  // Every test-server address answers on the one test port.
  for (const char* a : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    EXPECT_EQ(
        StatusLine(Exchange(a, s.testPort(),
                            "GET /front/0k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
        "HTTP/1.1 200 OK")
        << a;
  }
}

// An HTTPS GET that trusts only the stand-in's CA and checks that the
// certificate names host; the status, or -1 when no answer came. curl, not
// httplib's client: the latter compares an IPv6 host with an IPv4 name of
// the certificate by reading 16 bytes of a 4-byte name.
// With a name, host is where the name is sent to, and the certificate must
// name that.
int VerifiedGet(const std::string& stateDir, const std::string& host, int port,
                const std::string& path, const std::string& name = "") {
  const std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  const std::string portText = std::to_string(port);
  const std::string cmd =
      "curl -sS --noproxy '*' --max-time 10 -o /dev/null -w '%{http_code}' " +
      (name.empty() ? std::string() : "--resolve '" + name + ":" + portText + ":" + h + "' ") +
      "--cacert '" + stateDir + "/ca.pem' 'https://" + (name.empty() ? h : name) + ":" + portText +
      path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[16] = "";
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  buf[n] = '\0';
  int status = pclose(p);
  int code = std::atoi(buf);
  return status == 0 && code > 0 ? code : -1;
}

// Whether a TCP connection to addr:port is accepted.
bool Accepts(const std::string& addr, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    return false;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// The API, results and control servers on every listen address (and not on
// another), the env file naming the first or the host name (IPv6 in
// brackets), a certificate that names each, and the admin interface still
// on loopback.
TEST(ServiceTest, ListenAddressesAreWhereClientsAreSent) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> addresses;  // each serves, with a certificate naming it
    std::string urlHost, elsewhere;
  } cases[] = {
      {{}, {"127.0.0.1"}, "127.0.0.1", "127.0.0.9"},
      {{"--listen", "127.0.0.9"}, {"127.0.0.9"}, "127.0.0.9", "127.0.0.1"},
      {{"--listen", "::1"}, {"::1"}, "[::1]", "127.0.0.1"},
      {{"--listen", "::1", "--listen", "127.0.0.9"}, {"::1", "127.0.0.9"}, "[::1]", "127.0.0.1"},
      {{"--listen", "127.0.0.9", "--listen", "::1", "--hostname", "standin.lab.example"},
       {"127.0.0.9", "::1"},
       "standin.lab.example",
       "127.0.0.1"},
      // A wildcard takes every address of its family, and only that family.
      {{"--listen", "0.0.0.0", "--hostname", "standin.lab.example"},
       {"127.0.0.1", "127.0.0.10"},
       "standin.lab.example",
       "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.urlHost);
    Standin s(c.args);
    ASSERT_EQ(s.error, "");
    const std::string api = std::to_string(s.apiPort());
    const std::string control = std::to_string(s.controlPort());
    EXPECT_EQ(s.settings["PLOZ_API_URL"], "https://" + c.urlHost + ":" + api + "/speedtest/1.0");
    EXPECT_EQ(s.settings["PLOZ_RESULTS_URL"], "https://" + c.urlHost + ":" + api + "/speedtest");
    EXPECT_EQ(s.settings["PLOZ_CONTROL_ADDR"], c.urlHost + ":" + control);
    EXPECT_EQ(s.settings["PLOZ_CA_FILE"], s.stateDir() + "/ca.pem");

    for (const std::string& a : c.addresses) {
      SCOPED_TRACE(a);
      // Any answer at all means the TLS handshake passed the name check.
      const bool named = a != "127.0.0.10";  // a wildcard's addresses are not named
      EXPECT_EQ(VerifiedGet(s.stateDir(), a, s.apiPort(), "/speedtest/results/none") > 0, named);
      if (IsDnsName(c.urlHost)) {
        EXPECT_EQ(VerifiedGet(s.stateDir(), a, s.apiPort(), "/speedtest/results/none", c.urlHost),
                  404);
      }
      EXPECT_TRUE(Accepts(a, s.controlPort()));
      EXPECT_TRUE(Accepts(a, s.apiPort()));
    }
    EXPECT_EQ(VerifiedGet(s.stateDir(), "127.0.0.1", s.apiPort(), "/speedtest/results/none") > 0,
              c.addresses[0] == "127.0.0.1");
    // No name but the service's own passes the check.
    EXPECT_EQ(VerifiedGet(s.stateDir(), c.addresses[0], s.apiPort(), "/speedtest/results/none",
                          "other.lab.example"),
              -1);
    EXPECT_FALSE(Accepts(c.elsewhere, s.controlPort()));
    EXPECT_FALSE(Accepts(c.elsewhere, s.apiPort()));
    EXPECT_TRUE(ReadAll(AdminUrlPath(s.stateDir())).starts_with("https://127.0.0.1:"));
  }
}

// Each failure switch, and what the client then sees on the wire.
TEST(ServiceTest, FailureSwitches) {
  struct Case {
    std::string flag;
    std::string request;  // "auth", "servers", "upload", "download", "probe", "results"
    int status;
    std::string body;  // expected body ("" = not checked)
  } cases[] = {
      {"auth_status=500", "auth", 500, ""},
      {"auth_status=410", "auth", 410, ""},
      {"auth_body={\"errormsg\":\"Account locked\"}", "auth", 200,
       "{\"errormsg\":\"Account locked\"}"},
      {"servers_status=401", "servers", 401, ""},
      {"servers_body={\"servers\":[]}", "servers", 200, "{\"servers\":[]}"},
      {"min_version=9.0", "servers", 410, ""},
      {"upload_status=503", "upload", 503, "Service Unavailable\n"},
      {"upload_reply=OK 5 bytes uploaded.", "upload", 200, "OK 5 bytes uploaded."},
      {"upload_refuse_status=500", "upload", 500, "Internal Server Error\n"},
      {"download_status=404", "download", 404, "Not Found\n"},
      {"probe_status=500", "probe", 500, "Internal Server Error\n"},
      {"results_status=500", "results", 500, "Internal Server Error\n"},
      {"results_body=<html>oops</html>", "results", 200, "<html>oops</html>"},
  };
  for (const auto& c : cases) {
    Standin s({"--fail", c.flag});
    ASSERT_EQ(s.error, "") << c.flag;
    int status = 0;
    std::string body;
    if (c.request == "auth" || c.request == "servers" || c.request == "results") {
      httplib::Result r =
          c.request == "auth"
              ? s.Api()->Post("/speedtest/1.0/auth?plat=10&v=0.1", "apikey=90817263", "")
          : c.request == "servers"
              ? s.Api()->Post("/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" +
                                  s.TempKey() + "&apikey=90817263",
                              "", "")
              : s.Api()->Post("/speedtest/post?c=x-1-1", "{}", "application/json");
      ASSERT_TRUE(r) << c.flag;
      status = r->status;
      body = r->body;
    } else {
      std::string raw =
          c.request == "upload"
              ? s.Upload("127.0.0.2", s.TempKey(), 5)
              : Exchange("127.0.0.2", s.testPort(),
                         std::string("GET ") + (c.request == "probe" ? "/front/0k" : "/front/k") +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      status = std::stoi(StatusLine(raw).substr(9, 3));
      body = Body(raw);
      if (c.status == 503) {
        EXPECT_EQ(StatusLine(raw), "HTTP/1.1 503 Service Unavailable");
      }
    }
    EXPECT_EQ(status, c.status) << c.flag;
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body) << c.flag;
    }
  }
}

TEST(ServiceTest, TestPortInUseFallsBackToAFreePortAndSaysSo) {
  std::string err;
  int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.3", &sa.sin_addr);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);

  std::string tmpl = (std::filesystem::temp_directory_path() / "standin-port-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  Options o;
  ASSERT_EQ(
      ParseOptions({"--state-dir", dir, "--test-port", std::to_string(port), "--control-port", "0"},
                   &o),
      std::nullopt);
  {
    Service service(o);
    std::vector<std::string> notices;
    ASSERT_EQ(service.Start(&notices), std::nullopt);
    ASSERT_NE(service.testPort(), port);
    const std::string said = "ploz-standin: cannot use test port " + std::to_string(port) +
                             " (port in use); test servers listen on port " +
                             std::to_string(service.testPort()) + " instead";
    EXPECT_EQ(std::count(notices.begin(), notices.end(), said), 1);
    EXPECT_EQ(StatusLine(Exchange("127.0.0.3", service.testPort(),
                                  "GET /front/0k HTTP/1.1\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 200 OK");
  }
  close(busy);
  std::filesystem::remove_all(dir);
}

TEST(ServiceTest, RestartKeepsCaAndStoredResults) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "standin-restart-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  Options o;
  ASSERT_EQ(
      ParseOptions(
          {"--state-dir", dir, "--api-port", "0", "--test-port", "0", "--control-port", "0"}, &o),
      std::nullopt);
  std::string ca;
  {
    Service first(o);
    std::vector<std::string> notices;
    ASSERT_EQ(first.Start(&notices), std::nullopt);
    ca = ReadAll(dir + "/ca.pem");
  }
  std::string serverCert = ReadAll(dir + "/server.pem");
  {
    Service second(o);
    std::vector<std::string> notices;
    ASSERT_EQ(second.Start(&notices), std::nullopt);
    EXPECT_EQ(ReadAll(dir + "/ca.pem"), ca);
    EXPECT_EQ(ReadAll(dir + "/server.pem"), serverCert);
  }
  // A new listen address needs a server certificate that names it; the CA
  // that clients were given stays.
  o.listenAddresses = {"::1"};
  Service third(o);
  std::vector<std::string> notices;
  ASSERT_EQ(third.Start(&notices), std::nullopt);
  EXPECT_EQ(ReadAll(dir + "/ca.pem"), ca);
  EXPECT_NE(ReadAll(dir + "/server.pem"), serverCert);
  const std::string url = third.ClientSettings()[0].second;
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_EQ(VerifiedGet(dir, "::1", port, "/speedtest/results/none"), 404);
  third.Stop();
  std::filesystem::remove_all(dir);
}

// The status of an API login with a name and password.
int Login(const Standin& s, const std::string& name, const std::string& password) {
  httplib::Result r = s.Api()->Post("/speedtest/1.0/auth?plat=10&v=0.1",
                                    "uname=" + name + "&upassword=" + password, "");
  return r ? r->status : -1;
}

TEST(ServiceTest, TheBuiltInAccountIsOnOnlyWhenNoAccountIsConfigured) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "standin-users-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string users = dir + "/users", open = dir + "/users-open";
  std::ofstream(users) << "# the lab\nbob:b0b-file-word\n";
  chmod(users.c_str(), 0600);
  std::ofstream(open) << "bob:b0b-file-word\n";
  chmod(open.c_str(), 0644);
  const std::string demoOn =
      "ploz-standin: no account configured (--users-file, --user): the built-in account demo "
      "with the password demo is on";
  struct Case {
    std::vector<std::string> args;
    bool demo, alice, bob;
    std::string error;
  } cases[] = {
      {{}, true, false, false, ""},
      {{"--user", "alice:a1ice-word"}, false, true, false, ""},
      {{"--users-file", users}, false, false, true, ""},
      {{"--users-file", users, "--user", "alice:a1ice-word"}, false, true, true, ""},
      {{"--users-file", open},
       false,
       false,
       false,
       open +
           " holds passwords and its group or others may read or write it (mode 0644): "
           "make it the owner's only (chmod 600 " +
           open + ")"},
      {{"--users-file", users, "--user", "bob:other"},
       false,
       false,
       false,
       "account bob is given both by --user and in " + users},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no account" : c.args.back());
    Standin s(c.args);
    ASSERT_EQ(s.error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(std::count(s.notices.begin(), s.notices.end(), demoOn), c.demo ? 1 : 0);
    EXPECT_EQ(Login(s, "demo", "demo"), c.demo ? 200 : 401);
    EXPECT_EQ(Login(s, "alice", "a1ice-word"), c.alice ? 200 : 401);
    EXPECT_EQ(Login(s, "bob", "b0b-file-word"), c.bob ? 200 : 401);
    EXPECT_EQ(Login(s, "bob", "b0b-file-wor"), 401);
    // Hashes only, in the database and in what the service still holds.
    EXPECT_EQ(ReadAll(s.stateDir() + "/standin.db").find("b0b-file-word"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

// A certificate of the operator's own (here one that another stand-in's CA
// signed) is what the API serves; the env file then names no CA, and the
// files clients copy are readable by all whatever the umask.
TEST(ServiceTest, ServesACertificateOfItsOwnAndWritesSharedFilesForAll) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "standin-own-XXXXXX").string();
  const std::string own = mkdtemp(tmpl.data());
  ASSERT_EQ(EnsureCertificates(own, {}), std::nullopt);
  const CertPaths p = CertPathsIn(own);
  const mode_t old = umask(0077);
  Standin s({"--cert", p.serverCert, "--key", p.serverKey});
  umask(old);
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.settings.count("PLOZ_CA_FILE"), 0u);
  EXPECT_EQ(s.settings.size(), 4u);
  EXPECT_EQ(VerifiedGet(own, "127.0.0.1", s.apiPort(), "/speedtest/results/none"), 404);
  EXPECT_EQ(VerifiedGet(s.stateDir(), "127.0.0.1", s.apiPort(), "/speedtest/results/none"), -1);
  for (const std::string& shared : {s.stateDir() + "/ca.pem", s.stateDir() + "/../client.env"}) {
    struct stat st {};
    ASSERT_EQ(stat(shared.c_str(), &st), 0) << shared;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << shared;
  }
  std::filesystem::remove_all(own);
}

// A test-server host: test servers only, on its own address, that take the
// upload keys the service hands out, checked by the shared secret alone.
TEST(ServiceTest, TestServerHostTakesTheKeysOfItsService) {
  // Two seconds: a key's expiry is carried in whole seconds, rounded up, so
  // it lives 2 to 3 s, room for the checks below on a loaded machine.
  Standin central({"--key-ttl", "2"});
  ASSERT_EQ(central.error, "");
  const std::string keyFile = central.stateDir() + "/testservers.key";
  struct stat st {};
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int port = central.testPort();
  const std::string entry = "7;Branch;127.0.0.7";
  Options o;
  ASSERT_EQ(ParseOptions({"--role", "test-servers", "--server", entry, "--key-file", keyFile,
                          "--test-port", std::to_string(port)},
                         &o),
            std::nullopt);
  Service branch(o);
  std::vector<std::string> notices;
  ASSERT_EQ(branch.Start(&notices), std::nullopt);
  EXPECT_EQ(
      branch.ClientSettings(),
      (std::vector<std::pair<std::string, std::string>>{{"PLOZ_TEST_PORT", std::to_string(port)}}));

  const std::string key = central.TempKey();
  std::string tampered = key;
  tampered[0] = tampered[0] == 'a' ? 'b' : 'a';
  Standin other;  // another service, another secret
  ASSERT_EQ(other.error, "");
  struct Case {
    std::string key;
    std::string status;
  } cases[] = {
      {key, "HTTP/1.1 200 OK"},
      {tampered, "HTTP/1.1 403 Forbidden"},
      {other.TempKey(), "HTTP/1.1 403 Forbidden"},
      {key.substr(0, 34) + std::string(32, '0'), "HTTP/1.1 403 Forbidden"},
      {"", "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLine(Exchange("127.0.0.7", port,
                                  "POST /front/upload.cgi?key=" + c.key +
                                      " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                      "Connection: close\r\n\r\nabc")),
              c.status)
        << c.key;
  }
  // Its keys expire there as they do at the service.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(StatusLine(Exchange("127.0.0.7", port,
                                "POST /front/upload.cgi?key=" + key +
                                    " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                    "Connection: close\r\n\r\nabc")),
            "HTTP/1.1 403 Forbidden");
  // Nothing but the test servers: no API, control or admin port of its own.
  EXPECT_EQ(branch.adminPort(), 0);
  EXPECT_EQ(branch.controlPort(), 0);
  branch.Stop();

  // A copy that others may read is refused, saying why.
  chmod(keyFile.c_str(), 0640);
  Service careless(o);
  std::optional<ploz::Error> e = careless.Start(&notices);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), keyFile + " may be read by its group or others: chmod 600 " + keyFile);
}

// A test-server address that is not one of this host's is listed only while
// it answers, and never bound here.
TEST(ServiceTest, OtherHostsTestServersAreListedWhileTheyAnswer) {
  // Nothing on loopback answers for 198.19.255.254: the probe gives up.
  // Servers of other hosts need a fixed port: one drawn free here, which
  // a test running beside this one may take before the stand-in binds it;
  // then another is drawn.
  std::string port;
  std::unique_ptr<Standin> here;
  for (int attempt = 0; attempt < 5 && (!here || !here->error.empty()); ++attempt) {
    int probe = -1;
    ASSERT_EQ(ListenTcp("127.0.0.2", 0, 0, &probe), std::nullopt);
    port = std::to_string(BoundPort(probe));
    close(probe);
    here = std::make_unique<Standin>(std::vector<std::string>{
        "--test-port", port, "--watch-period", "1", "--server", "1;Here;127.0.0.2", "--server",
        "2;Away;198.19.255.254 127.0.0.3"});
  }
  Standin& s = *here;
  ASSERT_EQ(s.error, "");
  auto r = s.Api()->Post("/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" +
                             s.TempKey() + "&apikey=90817263",
                         "", "");
  ASSERT_TRUE(r);
  const nlohmann::json list = nlohmann::json::parse(r->body);
  EXPECT_EQ(list["servers"],
            nlohmann::json::parse(R"(["https://127.0.0.2", "https://127.0.0.3"])"));
  EXPECT_EQ(list["server_rids"], nlohmann::json::parse(R"(["1", "2"])"));
  EXPECT_NE(ReadAll(s.stateDir() + "/requests.log")
                .find("test server 198.19.255.254 does not answer: left out of the server list"),
            std::string::npos);
  // The metrics count what clients are offered: a server whose every address
  // is another host's that does not answer is not up.
  Standin gone({"--test-port", port, "--watch-period", "1", "--server", "1;Here;127.0.0.4",
                "--server", "3;Gone;198.19.255.253"});
  ASSERT_EQ(gone.error, "");
  auto metrics = gone.Api()->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\nploz_test_servers_up 1\n"), std::string::npos) << metrics->body;

  // A port of this host will not do for another host's test servers.
  Standin anyPort({"--server", "2;Away;198.19.255.254"});
  EXPECT_EQ(anyPort.error,
            "--test-port 0 picks a port of this host, but test servers of other hosts need the "
            "port they serve on");
}

}  // namespace
}  // namespace standin
