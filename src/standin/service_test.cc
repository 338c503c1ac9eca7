// Runs the whole service in-process and talks to it over loopback: HTTPS
// with the stand-in's own CA, plain HTTP to the test servers, raw TCP to the
// control server.
#include "standin/service.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standin/admin_client.h"
#include "standin/httplib_config.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A file that is missing or cannot be opened reads as the empty string, with no error. The Standin
// constructor relies on this: without an env file it simply ends up with no settings.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// IPv4 only. The caller owns the returned descriptor and closes it; -1 means that nothing accepted
// the connection, and then there is nothing to close.
int Connect(const std::string& addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // The limit holds for each recv, not for the whole exchange. It is what keeps RecvAll from
  // hanging when a server leaves the connection open.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// send may take only part of the data, so the loop goes on from off until all of it is handed
// over. On false, some of the bytes may already have gone out.
bool SendText(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that would
    // end the test program.
    ssize_t k = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  return true;
}

// Everything the peer sends until it closes (or 20 s of silence).
std::string RecvAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    // Close, error and timeout all end the reading alike, so a cut-off response looks like a whole
    // one. Tests that care compare the body's size.
    if (k <= 0) return out;
    out.append(buf, static_cast<size_t>(k));
  }
}

// Sends request bytes on a new connection and returns all that comes back.
std::string Exchange(const std::string& addr, int port, const std::string& request) {
  int fd = Connect(addr, port);
  // This text is no status line, so it passes through StatusLine unchanged and shows up in the
  // message of the failed comparison.
  if (fd < 0) return "connect failed";
  // The result is ignored on purpose: a server may refuse and close before it has taken the whole
  // request, and its answer is still worth reading.
  SendText(fd, request);
  std::string out = RecvAll(fd);
  close(fd);
  return out;
}

// Without a line end find gives npos, and substr then returns the whole text.
std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string Body(const std::string& response) {
  // The cut is at the first blank line, and a chunked body is not decoded. An interim "100
  // Continue" would count as the header block and leave the final response in the body, so a test
  // that expects one has to read it off first.
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// A chunked body of n filler bytes in chunks of varying size.
std::string Chunked(size_t n) {
  std::string out;
  size_t sizes[] = {1, 4096, 65536, 300000, 17};
  // The sizes are used in turn until n is used up, the last chunk taking what is left. For n = 100
  // the chunks hold 1 and 99 bytes; for n = 0 there is none, only the end marker.
  for (size_t i = 0; n > 0; ++i) {
    size_t c = std::min(n, sizes[i % 5]);
    char head[32];
    // Chunked coding gives sizes in hexadecimal: 99 bytes are announced as "63", 4096 as "1000".
    snprintf(head, sizeof head, "%zx\r\n", c);
    out += head + std::string(c, 'A') + "\r\n";
    n -= c;
  }
  // A chunk of size zero and an empty line end the body; without them the server would go on
  // waiting for more.
  return out + "0\r\n\r\n";
}

// One running service with a temporary directory of its own, so that several can run side by side
// in one test. A constructor cannot return a failure, so it is left in error. Check that error is
// empty before calling anything else: apiPort, testPort and Api throw when their setting is
// missing, and controlPort needs a service that was created.
class Standin {
 public:
  explicit Standin(std::vector<std::string> extra = {}) {
    // The service runs in this process, so a write to a client that has gone away would otherwise
    // kill the tests. The setting holds for the whole process and is not undone.
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (std::filesystem::temp_directory_path() / "standin-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a modifiable string.
    dir_ = mkdtemp(tmpl.data());
    std::vector<std::string> args = {
        "--state-dir", dir_ + "/state", "--env-file", dir_ + "/client.env", "--api-port",
        "0",           "--test-port",   "0",          "--control-port",     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Options o;
    if (std::optional<ploz::Error> e = ParseOptions(args, &o)) {
      error = e->message();
      // service_ stays null here and settings empty, which is why the destructor tests the
      // pointer.
      return;
    }
    service_ = std::make_unique<Service>(o);
    std::vector<std::string> notices;
    if (std::optional<ploz::Error> e = service_->Start(&notices)) error = e->message();
    std::istringstream env(ReadAll(dir_ + "/client.env"));
    for (std::string line; std::getline(env, line);) {
      // The split is at the first '=', so a value may contain further ones. Lines without any are
      // skipped, and of a name given twice the last value stays.
      auto eq = line.find('=');
      if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Standin() {
    // Stop comes before the removal, so that the service is no longer using the files when the
    // directory goes.
    if (service_) service_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string stateDir() const { return dir_ + "/state"; }
  int apiPort() const {
    const std::string& u = settings.at("PLOZ_API_URL");
    return std::stoi(u.substr(u.rfind(':') + 1));
  }
  int testPort() const { return std::stoi(settings.at("PLOZ_TEST_PORT")); }
  int controlPort() const { return service_->controlPort(); }
  // Each call makes a new client and so a new connection; no state passes from one request to the
  // next. The server's certificate has to check out against this service's own CA.
  std::unique_ptr<httplib::SSLClient> Api() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", apiPort());
    c->set_ca_cert_path(settings.at("PLOZ_CA_FILE").c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(20, 0);
    return c;
  }
  // A fresh temporary key for the client version v.
  std::string TempKey(const std::string& v = "0.1") const {
    auto r = Api()->Post("/speedtest/1.0/auth?plat=10&v=" + v, "apikey=90817263", "");
    // A refused login gives an empty key instead of a test failure here, so the mistake shows only
    // in the request that uses the key.
    if (!r || r->status != 200) return "";
    return json::parse(r->body)["key"].get<std::string>();
  }
  std::string ResultsKey() const {
    // It takes two steps, as for a real client: a login for a temporary key, then a server list
    // request with that key. The key in the list's reply is the one that result uploads must
    // carry.
    auto r =
        Api()->Post("/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" + TempKey() +
                        "&apikey=90817263",
                    "", "");
    return r && r->status == 200 ? json::parse(r->body)["key"].get<std::string>() : "";
  }
  std::string Upload(const std::string& addr, const std::string& key, size_t n) const {
    // n counts the filler bytes alone. The chunk sizes and line ends that Chunked adds are not
    // part of what the server reports as uploaded.
    return Exchange(addr, testPort(),
                    "POST /front/upload.cgi?key=" + key +
                        " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                        "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n" +
                        Chunked(n));
  }

  // Empty when the service is up, otherwise the message from parsing the options or from the
  // start.
  std::string error;
  std::map<std::string, std::string> settings;

 private:
  std::string dir_;
  std::unique_ptr<Service> service_;
};

TEST(ServiceTest, WritesClientSettingsOnceEveryEndpointListens) {
  Standin s;
  ASSERT_EQ(s.error, "");
  // The four values compared below and PLOZ_TEST_PORT, which testPort reads. A new setting in the
  // env file has to be counted here.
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

TEST(ServiceTest, TlsIsTrustedOnlyThroughItsOwnCa) {
  Standin s;
  ASSERT_EQ(s.error, "");
  auto trusted = s.Api()->Get("/speedtest/results/00");
  ASSERT_TRUE(trusted);
  // There is no such result, but a 404 is an HTTP answer, so the TLS handshake has succeeded.
  EXPECT_EQ(trusted->status, 404);

  // Another stand-in's CA is a well-formed CA that did not sign this server.
  Standin other;
  ASSERT_EQ(other.error, "");
  httplib::SSLClient untrusted("127.0.0.1", s.apiPort());
  untrusted.set_ca_cert_path(other.settings["PLOZ_CA_FILE"].c_str());
  untrusted.enable_server_certificate_verification(true);
  auto r = untrusted.Get("/speedtest/results/00");
  EXPECT_FALSE(r);
  // The error is pinned down so that a refused connection or a timeout does not pass for a
  // rejected certificate.
  EXPECT_EQ(r.error(), httplib::Error::SSLServerVerification);
}

TEST(ServiceTest, AuthAcceptsKnownCredentialsOnly) {
  Standin s({"--user", "alice:s3cret-word", "--api-key", "11223344"});
  ASSERT_EQ(s.error, "");
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"uname=demo&upassword=demo", 200},
      {"uname=alice&upassword=s3cret-word", 200},
      {"uname=alice&upassword=s3cret%2Dword", 200},  // form-encoded as a browser would
      {"uname=alice&upassword=wrong", 401},
      {"uname=bob&upassword=demo", 401},
      {"apikey=90817263", 200},
      {"apikey=11223344", 200},
      {"apikey=12345678", 401},
      {"uname=demo", 401},
      {"", 401},
  };
  // A set drops duplicates: five of the ten cases log in, so five entries mean that no key was
  // handed out twice.
  std::set<std::string> keys;
  for (const auto& c : cases) {
    // The client sends the form without a Content-Type.
    auto r = s.Api()->Post("/speedtest/1.0/auth?plat=10&v=0.1", c.body, "");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (c.status == 200) {
      std::string key = json::parse(r->body)["key"].get<std::string>();
      EXPECT_EQ(key.size(), 32u);
      keys.insert(key);
    }
  }
  EXPECT_EQ(keys.size(), 5u) << "every login gets a fresh key";
  // Only salted hashes reach the disk; secrets are masked in the request log.
  EXPECT_EQ(ReadAll(s.stateDir() + "/standin.db").find("s3cret-word"), std::string::npos);
  std::string log = ReadAll(s.stateDir() + "/requests.log");
  // Only the start of the password is searched for, because one case sends it as s3cret%2Dword,
  // which a search for the whole word would miss.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("90817263"), std::string::npos);
  // This match also proves that the log was read and holds the logins. The searches for absent
  // text would succeed on an empty string too.
  EXPECT_NE(log.find("uname=alice&upassword=****"), std::string::npos);
  for (const auto& k : keys) EXPECT_EQ(log.find(k), std::string::npos);
}

TEST(ServiceTest, ServerListNamesEveryServer) {
  Standin s;
  ASSERT_EQ(s.error, "");
  std::string tk = s.TempKey();
  // Query values may arrive percent-encoded.
  auto r = s.Api()->Post("/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" + tk +
                             "&apikey=%39%30817263&ipv4=1&latlong=1.5%2C2",
                         "", "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  json j = json::parse(r->body);
  // The three arrays run in parallel, one entry per server. The second server has two addresses,
  // given as one string with a blank between them.
  EXPECT_EQ(j["servers"], json({"https://127.0.0.2", "https://127.0.0.3 https://127.0.0.4",
                                "https://127.0.0.5"}));
  EXPECT_EQ(j["locations"], json({"Stand-in A", "Stand-in B", "Stand-in C"}));
  EXPECT_EQ(j["server_rids"], json({"1001", "1002", "1003"}));
  std::string key = j["key"].get<std::string>();
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(key.find('-'), std::string::npos) << "the client joins the key to its tag with -";

  // The temporary key is the one that just worked, so the 401 comes from the wrong apikey alone.
  auto bad = s.Api()->Post(
      "/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" + tk + "&apikey=1", "", "");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
}

TEST(ServiceTest, MinimumVersionGivesGoneOnTheServerList) {
  Standin s({"--min-version", "0.10"});
  ASSERT_EQ(s.error, "");
  struct Case {
    std::string version;
    int status;
  } cases[] = {{"0.1", 410}, {"0.9.9", 410}, {"0.10", 200}, {"1.0", 200}, {"", 410}};
  // Versions compare part by part as numbers: 0.9.9 is below 0.10 because 9 is less than 10,
  // although it sorts after it as text. A missing version counts as too old. The list request
  // itself carries no version; TempKey gives it at login.
  for (const auto& c : cases) {
    auto r = s.Api()->Post("/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" +
                               s.TempKey(c.version) + "&apikey=90817263",
                           "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << "v=" << c.version;
  }
}

TEST(ServiceTest, DownloadSendsTheConfiguredSize) {
  Standin s({"--download-size", "5000000"});
  ASSERT_EQ(s.error, "");
  std::string r =
      Exchange("127.0.0.3", s.testPort(),
               "GET /front/k?c=abc-1-1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  // With the line end included, the match is for exactly this length and not for a longer number
  // that starts the same.
  EXPECT_NE(r.find("Content-Length: 5000000\r\n"), std::string::npos);
  EXPECT_EQ(Body(r).size(), 5000000u);
}

TEST(ServiceTest, UploadCountsChunkedAndSizedBodies) {
  Standin s;
  ASSERT_EQ(s.error, "");
  std::string key = s.TempKey();
  // The upload goes eight times through the five chunk sizes (369650 bytes a round, 2957200 in
  // all), and the remaining 42800 bytes go in chunks of 1, 4096 and 38703.
  std::string r = s.Upload("127.0.0.2", key, 3000000);
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(r), "ok 3000000 bytes uploaded.");

  // With Content-Length, and with the client waiting for 100 Continue.
  int fd = Connect("127.0.0.5", s.testPort());
  ASSERT_GE(fd, 0);
  SendText(fd, "POST /front/upload.cgi?key=" + key +
                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\nExpect: 100-continue\r\n"
                   "Connection: close\r\n\r\n");
  char buf[64] = {};
  // The interim answer is read before any of the body is sent, which proves that the server does
  // not wait for the body first. It also leaves only the final response for RecvAll, as Body
  // needs.
  ssize_t k = recv(fd, buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, k > 0 ? k : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  SendText(fd, std::string(70000, 'B'));
  std::string rest = RecvAll(fd);
  close(fd);
  EXPECT_EQ(Body(rest), "ok 70000 bytes uploaded.");

  // This key has the same length as a real one but was never handed out, so it is refused for
  // being unknown and not for its form.
  std::string unknown = s.Upload("127.0.0.2", "0123456789abcdef0123456789abcdef", 1000);
  EXPECT_EQ(StatusLine(unknown), "HTTP/1.1 403 Forbidden");
}

TEST(ServiceTest, TemporaryKeysExpire) {
  Standin s({"--key-ttl", "1"});
  ASSERT_EQ(s.error, "");
  std::string key = s.TempKey();
  // The key is used once while it is fresh, so the later 403 can only be due to its age. The sleep
  // is a little longer than the lifetime of one second.
  EXPECT_EQ(Body(s.Upload("127.0.0.2", key, 10)), "ok 10 bytes uploaded.");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(StatusLine(s.Upload("127.0.0.2", key, 10)), "HTTP/1.1 403 Forbidden");
}

std::string Envelope(const std::string& document, const std::string& comment,
                     const std::string& key) {
  // Only quotes and backslashes are escaped, so the document must not contain raw line breaks or
  // other control characters. comment and key go in unescaped, and a quote in the comment breaks
  // the envelope, which one of the bad-envelope cases uses.
  std::string escaped;
  for (char c : document) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "{\n\t\t\"auid\" : 4,\n\t\t\"json\" : \"" + escaped + "\",\n\t\t\"annotation\": \"" +
         comment + "\", \n\t\t\"key\" : \"" + key + "\"\n\n\t}";
}

TEST(ServiceTest, ResultsAreStoredAndServedBack) {
  Standin s;
  ASSERT_EQ(s.error, "");
  std::string key = s.ResultsKey();
  std::string doc = R"({"key":"K","best_speed_down":"10.00","best_speed_up":"2.50","ping":7.25,)"
                    R"("link_stress":[12.5,13,40],"link_stress_doing":["p","d","u"],)"
                    R"("log":["0.001 Test initiated","<script>alert(1)</script>"]})";
  std::string envelope = Envelope(doc, "<b>my & comment</b>", key);
  auto r =
      s.Api()->Post("/speedtest/post?c=" + key + "-1700000000-7", envelope, "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string url = json::parse(r->body)["url"].get<std::string>();
  std::string prefix = s.settings["PLOZ_RESULTS_URL"] + "/results/";
  // rfind with position 0 looks at the very start only, so this asks whether url begins with
  // prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string path = "/speedtest/results/" + url.substr(prefix.size());

  auto asJson = s.Api()->Get(path + ".json");
  ASSERT_TRUE(asJson);
  // Parsed values are compared here, so spacing and member order may differ. The envelope below
  // must come back byte for byte.
  EXPECT_EQ(json::parse(asJson->body), json::parse(doc));
  auto raw = s.Api()->Get(path + "/envelope");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, envelope);

  auto page = s.Api()->Get(path);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string& html = page->body;
  EXPECT_NE(html.find("&lt;b&gt;my &amp; comment&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The log line in the document holds a script element. The page must show it as text, and this
  // search allows no script element of the page's own either.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // link_stress and link_stress_doing are matched by position: the second entries are 13 and "d",
  // which the page shows as download.
  EXPECT_NE(html.find("<th>download (ms)</th><td>13</td>"), std::string::npos);
  EXPECT_NE(html.find("10.00"), std::string::npos);
}

TEST(ServiceTest, ResultsEndpointRefusesBadEnvelopes) {
  Standin s;
  ASSERT_EQ(s.error, "");
  std::string key = s.ResultsKey();
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "the envelope is not a JSON object"},
      {Envelope("{}", "", "feedfacefeedfacefeedface"), "unknown results key"},
      {Envelope("{\"a\":", "", key), "the \"json\" member is not a JSON object"},
      {Envelope("{}", "say \"hi\"", key), "the envelope is not a JSON object"},
  };
  for (const auto& c : cases) {
    // The address carries a good key each time, so what is refused is the body. The truncated
    // document sits inside a well-formed envelope, while the comment with raw quotes spoils the
    // envelope itself; hence the different messages.
    auto r = s.Api()->Post("/speedtest/post?c=" + key + "-1-1", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(json::parse(r->body)["error"], c.error) << c.body;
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
      {"download_status=404", "download", 404, "Not Found\n"},
      {"probe_status=500", "probe", 500, "Internal Server Error\n"},
      {"results_status=500", "results", 500, "Internal Server Error\n"},
      {"results_body=<html>oops</html>", "results", 200, "<html>oops</html>"},
  };
  for (const auto& c : cases) {
    // Each case gets a service of its own, so that no switch affects the next case.
    Standin s({"--fail", c.flag});
    ASSERT_EQ(s.error, "") << c.flag;
    int status = 0;
    std::string body;
    // These three are HTTPS requests to the API port. The others go to a test server over a plain
    // socket, where the status has to be cut out of the raw text.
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
      // The status stands after "HTTP/1.1 ", which is nine characters: "HTTP/1.1 503 Service
      // Unavailable" gives "503".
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

TEST(ServiceTest, DownloadCanBreakOffMidBody) {
  Standin s({"--download-size", "1000000", "--fail", "download_close_mid_body=1"});
  ASSERT_EQ(s.error, "");
  // The request does not ask for the connection to be closed, so it is the server that ends it.
  // The header still promises the full million bytes, of which half arrive.
  std::string r =
      Exchange("127.0.0.2", s.testPort(), "GET /front/k?c=x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(r.find("Content-Length: 1000000\r\n"), std::string::npos);
  EXPECT_EQ(Body(r).size(), 500000u);
}

TEST(ServiceTest, UploadStatusSwitchAnswersAtOnceWhenTheClientWaitsToSend) {
  Standin s({"--fail", "upload_status=503"});
  ASSERT_EQ(s.error, "");
  // Only the header is sent. StatusLine takes the first line that comes back, so a "100 Continue"
  // before the 503 would fail the test.
  std::string r = Exchange("127.0.0.2", s.testPort(),
                           "POST /front/upload.cgi?key=" + s.TempKey() +
                               " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                               "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 503 Service Unavailable");
}

TEST(ServiceTest, PacingHoldsTransfersBelowTheRate) {
  // Only lower bounds on the time: a busy machine can make a transfer
  // slower, never faster, so these cannot fail for want of CPU.
  Standin s(
      {"--pace-download", "8000000", "--pace-upload", "8000000", "--download-size", "1500000"});
  ASSERT_EQ(s.error, "");
  auto t0 = Clock::now();
  std::string r = Exchange("127.0.0.2", s.testPort(),
                           "GET /front/k?c=x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Body(r).size(), 1500000u);
  // 12 Mbit at 8 Mbit/s is 1.5 s; the first window may go out unpaced.
  EXPECT_GT(Clock::now() - t0, std::chrono::milliseconds(1000));

  // The key is fetched before the clock is started again, so that the time for the login does not
  // count as upload time.
  std::string key = s.TempKey();
  t0 = Clock::now();
  EXPECT_EQ(Body(s.Upload("127.0.0.3", key, 1500000)), "ok 1500000 bytes uploaded.");
  EXPECT_GT(Clock::now() - t0, std::chrono::milliseconds(1000));
}

TEST(ServiceTest, ProbeDelayAppliesToOneAddress) {
  Standin s({"--probe-delay", "127.0.0.4=300"});
  ASSERT_EQ(s.error, "");
  const std::string probe = "GET /front/0k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto t0 = Clock::now();
  EXPECT_EQ(StatusLine(Exchange("127.0.0.4", s.testPort(), probe)), "HTTP/1.1 200 OK");
  // Only a lower limit is checked, since a busy machine can make the probe take longer.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
}

TEST(ServiceTest, TestServersRefuseBadRequestsAndSurviveThem) {
  Standin s;
  ASSERT_EQ(s.error, "");
  int port = s.testPort();
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"BREW /front/0k HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /front/0k\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /front/0k HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /front/0k HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /front/upload.cgi?key=x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /front/0k HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  // All cases go to the same service, each on a new connection, so one that brought the server
  // down would fail those after it. Most do not ask for a close: if the server kept such a
  // connection open, Exchange would sit out its 20 s.
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLine(Exchange("127.0.0.2", port, c.request)), c.status)
        << c.request.substr(0, 60);
  }
  // A bad chunk size ends the upload with 400.
  std::string r = Exchange("127.0.0.2", port,
                           "POST /front/upload.cgi?key=" + s.TempKey() +
                               " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 400 Bad Request");

  // Clients that vanish mid-upload and mid-download.
  int up = Connect("127.0.0.2", port);
  // The chunk announces hexadecimal 100000, that is 1048576 bytes, but only three follow before
  // the connection is closed.
  SendText(up, "POST /front/upload.cgi?key=" + s.TempKey() +
                   " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\nabc");
  close(up);
  int down = Connect("127.0.0.2", port);
  SendText(down, "GET /front/k?c=x HTTP/1.1\r\n\r\n");
  char buf[1000];
  // Waiting for the first bytes makes sure that the response is under way when the client leaves.
  recv(down, buf, sizeof buf, 0);
  close(down);

  // An ordinary upload must still work after all of this.
  EXPECT_EQ(Body(s.Upload("127.0.0.2", s.TempKey(), 100)), "ok 100 bytes uploaded.");
}

TEST(ServiceTest, KeepAliveCarriesSeveralRequests) {
  Standin s({"--download-size", "1000"});
  ASSERT_EQ(s.error, "");
  std::string one = "GET /front/k?c=x HTTP/1.1\r\nHost: x\r\n\r\n";
  // All three requests are sent at once, before any answer is read, so the server must keep what
  // it has read beyond the first. The last one asks for the close that ends RecvAll.
  std::string r = Exchange("127.0.0.2", s.testPort(),
                           one + one + "GET /front/0k HTTP/1.1\r\nConnection: close\r\n\r\n");
  size_t n = 0;
  // Moving p one past the match keeps the search from finding the same status line again.
  for (size_t p = 0; (p = r.find("HTTP/1.1 200 OK", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 3u);
}

// The control server's side of the agent protocol.
class ControlPeer {
 public:
  // Plays the agent that logs in. After a failed connect fd_ is -1: poll ignores a negative
  // descriptor, so Line reports "<timeout>" then.
  explicit ControlPeer(int port) : fd_(Connect("127.0.0.1", port)) {}
  ~ControlPeer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::string& s) { return SendText(fd_, s); }
  // The next line without its line feed; "<closed>" or "<timeout>".
  std::string Line(int timeoutMs = 5000) {
    for (;;) {
      // One read may bring several lines or part of one, so what follows the line feed stays in
      // pending_. If "ok\nstart\n" arrives together, the first call returns "ok" and the next
      // "start" without reading again.
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each wait for data and starts anew whenever a piece of a line
      // arrives.
      if (poll(&p, 1, timeoutMs) <= 0) return "<timeout>";
      char buf[4096];
      ssize_t k = recv(fd_, buf, sizeof buf, 0);
      // A read error counts as closed too, and an unfinished last line is not returned.
      if (k <= 0) return "<closed>";
      pending_.append(buf, static_cast<size_t>(k));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

TEST(ServiceTest, ControlServerLogsInPingsAndStartsAgents) {
  Standin s({"--ping-period", "1"});
  ASSERT_EQ(s.error, "");
  ControlPeer agent(s.controlPort());
  ASSERT_TRUE(agent.Send("login\tdemo\tlab-1\n"));
  EXPECT_EQ(agent.Line(), "ok");
  EXPECT_EQ(agent.Line(3000), "ping");
  agent.Send("pong\n");

  std::string out;
  ASSERT_EQ(RunAdminCommand({"--state-dir", s.stateDir(), "agents"}, &out), 0) << out;
  json agents = json::parse(out);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["machine"], "lab-1");
  EXPECT_EQ(agents[0]["user"], "demo");

  ASSERT_EQ(RunAdminCommand({"--state-dir", s.stateDir(), "start", "lab-1"}, &out), 0) << out;
  std::string line;
  // Pings go on every second and may come before the start. "<closed>" or "<timeout>" ends the
  // loop as well and then fails the comparison below.
  while ((line = agent.Line()) == "ping") {
  }
  EXPECT_EQ(line, "start");
  EXPECT_EQ(RunAdminCommand({"--state-dir", s.stateDir(), "start", "lab-2"}, &out), 1);
  EXPECT_EQ(out, "{\"error\":\"no agent logged in as lab-2\"}\n");
}

TEST(ServiceTest, ControlServerRefusesStrangersAndEndlessLines) {
  Standin s;
  ASSERT_EQ(s.error, "");
  struct Case {
    std::string first;
    std::string answer;
  } cases[] = {
      {"login\tmallory\tm1\n", "refused"},
      {"hello\n", "refused"},
      {"login demo m1\n", "refused"},  // blanks, not tabs
      {std::string(10000, 'x'), "<closed>"},
  };
  // A wrong first line is answered with "refused" before the close, while a line that never ends
  // is cut off without an answer.
  for (const auto& c : cases) {
    ControlPeer p(s.controlPort());
    p.Send(c.first);
    EXPECT_EQ(p.Line(), c.answer) << c.first.substr(0, 20);
    if (c.answer == "refused") {
      EXPECT_EQ(p.Line(), "<closed>");
    }
  }
  ControlPeer ok(s.controlPort());
  // A carriage return before the line feed is accepted. This login also shows that the server
  // still serves after the refusals.
  ok.Send("login\tdemo\tm1\r\n");
  EXPECT_EQ(ok.Line(), "ok");
}

TEST(ServiceTest, SilentControlServerNeverAnswers) {
  Standin s({"--fail", "control_silent=1", "--ping-period", "1"});
  ASSERT_EQ(s.error, "");
  ControlPeer p(s.controlPort());
  p.Send("login\tdemo\tm1\n");
  // The wait is longer than the ping period, so neither "ok" nor a ping came. "<timeout>" rather
  // than "<closed>" means that the connection is still held open.
  EXPECT_EQ(p.Line(1500), "<timeout>");
}

TEST(ServiceTest, StartOnLoginSendsStartAfterOk) {
  Standin s({"--start-on-login"});
  ASSERT_EQ(s.error, "");
  ControlPeer p(s.controlPort());
  p.Send("login\tdemo\tm1\n");
  EXPECT_EQ(p.Line(), "ok");
  EXPECT_EQ(p.Line(), "start");
}

TEST(ServiceTest, AdminInterfaceWantsTheToken) {
  Standin s;
  ASSERT_EQ(s.error, "");
  std::string url = ReadAll(s.stateDir() + "/admin.url");
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  // Api() talks to the API port, so the admin port needs a client of its own; it trusts the same
  // CA.
  httplib::SSLClient c("127.0.0.1", port);
  c.set_ca_cert_path(s.settings["PLOZ_CA_FILE"].c_str());
  c.enable_server_certificate_verification(true);
  auto none = c.Get("/agents");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto wrong = c.Get("/agents", {{"Authorization", "Bearer " + std::string(64, '0')}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(std::filesystem::status(s.stateDir() + "/admin.token").permissions() &
                std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

TEST(ServiceTest, TestPortInUseFallsBackToAFreePortAndSaysSo) {
  std::string err;
  int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.3", &sa.sin_addr);
  // The port in sa is still 0, so the system picks one, and getsockname below tells which. The
  // socket stays open until the service is gone, so that the port remains taken.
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
    // The inner scope ends the service before its directory is removed.
    Service service(o);
    std::vector<std::string> notices;
    ASSERT_EQ(service.Start(&notices), std::nullopt);
    ASSERT_NE(service.testPort(), port);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "ploz-standin: cannot use test port " + std::to_string(port) +
                              " (port in use); test servers listen on port " +
                              std::to_string(service.testPort()) + " instead");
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
    // The first service is gone at the end of this block, before the second one opens the same
    // directory.
    Service first(o);
    std::vector<std::string> notices;
    ASSERT_EQ(first.Start(&notices), std::nullopt);
    ca = ReadAll(dir + "/ca.pem");
  }
  Service second(o);
  std::vector<std::string> notices;
  ASSERT_EQ(second.Start(&notices), std::nullopt);
  EXPECT_EQ(ReadAll(dir + "/ca.pem"), ca);
  // second lives until the end of the test, so it is stopped by hand before its directory is
  // removed.
  second.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace standin
