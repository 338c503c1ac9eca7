// The measurement API over HTTPS: TLS, login, the server list and the
// minimum client version.
#include "standin/api/api_server.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standin/service/service_testing.h"
#include "standin/serving/httplib_config.h"

namespace standin {
namespace {

using nlohmann::json;

TEST(ServiceTest, TlsIsTrustedOnlyThroughItsOwnCa) {
  Standin s;
  ASSERT_EQ(s.error, "");
  auto trusted = s.Api()->Get("/speedtest/results/00");
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->status, 404);

  // Another stand-in's CA is a well-formed CA that did not sign this server.
  Standin other;
  ASSERT_EQ(other.error, "");
  httplib::SSLClient untrusted("127.0.0.1", s.apiPort());
  untrusted.set_ca_cert_path(other.settings["PLOZ_CA_FILE"].c_str());
  untrusted.enable_server_certificate_verification(true);
  auto r = untrusted.Get("/speedtest/results/00");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), httplib::Error::SSLServerVerification);
}

TEST(ServiceTest, AuthAcceptsKnownCredentialsOnly) {
  Standin s({"--user", "alice:s3cret-word", "--api-key", "11223344"});
  ASSERT_EQ(s.error, "");
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"uname=demo&upassword=demo", 401},  // off: an account is configured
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
  std::set<std::string> keys;
  for (const auto& c : cases) {
    // The client sends the form without a Content-Type.
    auto r = s.Api()->Post("/speedtest/1.0/auth?plat=10&v=0.1", c.body, "");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (c.status == 200) {
      std::string key = json::parse(r->body)["key"].get<std::string>();
      // Hex only, so that it needs no escaping in the URLs that carry it.
      EXPECT_EQ(key.size(), 66u);
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
      keys.insert(key);
    }
  }
  EXPECT_EQ(keys.size(), 4u) << "every login gets a fresh key";
  // Only salted hashes reach the disk; secrets are masked in the request log.
  EXPECT_EQ(ReadAll(s.stateDir() + "/standin.db").find("s3cret-word"), std::string::npos);
  std::string log = ReadAll(s.stateDir() + "/requests.log");
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("90817263"), std::string::npos);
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
  EXPECT_EQ(j["servers"], json({"https://127.0.0.2", "https://127.0.0.3 https://127.0.0.4",
                                "https://127.0.0.5"}));
  EXPECT_EQ(j["locations"], json({"Stand-in A", "Stand-in B", "Stand-in C"}));
  EXPECT_EQ(j["server_rids"], json({"1001", "1002", "1003"}));
  std::string key = j["key"].get<std::string>();
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(key.find('-'), std::string::npos) << "the client joins the key to its tag with -";

  auto bad = s.Api()->Post(
      "/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" + tk + "&apikey=1", "", "");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
}

// ipv4=1 or ipv6=1 alone narrows the list to that family: servers without
// such an address are left out, and the others name only those addresses,
// IPv6 ones bare behind "https://" as the client reads them.
TEST(ServiceTest, ServerListKeepsToTheAskedFamily) {
  // Loopback has one IPv6 address; the two servers that name it share it.
  Standin s({"--server", "1;Both;127.0.0.2 ::1", "--server", "2;Four;127.0.0.3", "--server",
             "3;Six;::1"});
  ASSERT_EQ(s.error, "");
  struct Case {
    std::string query;
    json servers, locations, rids;
  } cases[] = {
      {"",
       {"https://127.0.0.2 https://::1", "https://127.0.0.3", "https://::1"},
       {"Both", "Four", "Six"},
       {"1", "2", "3"}},
      {"&ipv4=1&ipv6=1",
       {"https://127.0.0.2 https://::1", "https://127.0.0.3", "https://::1"},
       {"Both", "Four", "Six"},
       {"1", "2", "3"}},
      {"&ipv4=1", {"https://127.0.0.2", "https://127.0.0.3"}, {"Both", "Four"}, {"1", "2"}},
      {"&ipv6=1", {"https://::1", "https://::1"}, {"Both", "Six"}, {"1", "3"}},
  };
  for (const auto& c : cases) {
    auto r = s.Api()->Post("/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" +
                               s.TempKey() + "&apikey=90817263" + c.query,
                           "", "");
    ASSERT_TRUE(r) << c.query;
    ASSERT_EQ(r->status, 200) << c.query;
    json j = json::parse(r->body);
    EXPECT_EQ(j["servers"], c.servers) << c.query;
    EXPECT_EQ(j["locations"], c.locations) << c.query;
    EXPECT_EQ(j["server_rids"], c.rids) << c.query;
  }
}

TEST(ServiceTest, MinimumVersionGivesGoneOnTheServerList) {
  Standin s({"--min-version", "0.10"});
  ASSERT_EQ(s.error, "");
  struct Case {
    std::string version;
    int status;
  } cases[] = {{"0.1", 410}, {"0.9.9", 410}, {"0.10", 200}, {"1.0", 200}, {"", 410}};
  for (const auto& c : cases) {
    auto r = s.Api()->Post("/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" +
                               s.TempKey(c.version) + "&apikey=90817263",
                           "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << "v=" << c.version;
  }
}

}  // namespace
}  // namespace standin
