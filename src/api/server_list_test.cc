#include "api/server_list.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"

namespace ploz {
namespace {

const char* kBase = "https://127.0.0.1:9/speedtest/1.0";

TEST(ServerListTest, UrlMembersInTheirOrder) {
  ServerListQuery q{"10", "tk", "90817263", false, false, ""};
  EXPECT_EQ(ServerListURL(kBase, q, false),
            "https://127.0.0.1:9/speedtest/1.0/"
            "?typ=p&auid=0&uid=0&plat=10&other=undefined&req=tk&apikey=90817263");
  q.ipv4 = q.ipv6 = true;
  q.latlong = "51.5,-0.1";
  EXPECT_EQ(ServerListURL(kBase, q, false),
            "https://127.0.0.1:9/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined"
            "&req=tk&apikey=90817263&ipv4=1&ipv6=1&latlong=51.5%2C-0.1");
  q.ipv4 = false;
  EXPECT_TRUE(
      ServerListURL(kBase, q, false).ends_with("&apikey=90817263&ipv6=1&latlong=51.5%2C-0.1"));
  // The trace and error texts never carry either key.
  EXPECT_EQ(ServerListURL(kBase, q, true),
            "https://127.0.0.1:9/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined"
            "&req=****&apikey=****&ipv6=1&latlong=51.5%2C-0.1");
}

TEST(ServerListTest, OutsideValuesCannotAddOrChangeMembers) {
  ServerListQuery q{"10", "k&apikey=1", "a b#c", false, false, "1&typ=x"};
  EXPECT_EQ(ServerListURL(kBase, q, false),
            "https://127.0.0.1:9/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined"
            "&req=k%26apikey%3D1&apikey=a%20b%23c&latlong=1%26typ%3Dx");
}

TEST(ServerListTest, DefaultKeyUnlessTheUserGaveOne) {
  PlozAppRuntime& R = NewRuntime();
  R.Tempkey = "tk";
  R.Flags().WebUsername = "joe";
  R.Flags().WebPassword = "pw";
  ServerListQuery q = ServerListQueryFor(R, "3", "90817263");
  EXPECT_EQ(q.apikey, "90817263");
  EXPECT_EQ(q.tempkey, "tk");
  EXPECT_EQ(q.platform, "3");
  R.Flags().APIkey = "mine";
  R.Flags().Ipv4 = true;
  R.Flags().LatLong = "1,2";
  q = ServerListQueryFor(R, "3", "90817263");
  EXPECT_EQ(q.apikey, "mine");
  EXPECT_TRUE(q.ipv4);
  EXPECT_FALSE(q.ipv6);
  EXPECT_EQ(q.latlong, "1,2");
}

TEST(ServerListTest, ReplyMembers) {
  ServerListReply r = ParseServerListReply(R"({
    "key": "pk",
    "servers": ["https://127.0.0.2 https://127.0.0.3", "https://127.0.0.4  https://127.0.0.5",
                5, "https://127.0.0.6", ""],
    "locations": ["A", 7, "C"],
    "server_rids": ["1001", 1002, "x3", "+4"]})");
  EXPECT_EQ(r.key, "pk");
  EXPECT_FALSE(r.errormsg);
  ASSERT_EQ(r.servers.size(), 3u);

  EXPECT_EQ(r.servers[0].Ips, "127.0.0.2 127.0.0.3");
  EXPECT_EQ(r.servers[0].IpList, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(r.servers[0].Long_addr, "A");
  EXPECT_EQ(r.servers[0].Id, 1001);
  EXPECT_EQ(r.servers[0].AvgPing, 0);
  EXPECT_TRUE(r.servers[0].Pings.empty());

  // Two spaces would leave an empty address between them: it names no
  // host, so it is dropped; the server keeps its two real addresses.
  EXPECT_EQ(r.servers[1].IpList, (std::vector<std::string>{"127.0.0.4", "127.0.0.5"}));
  EXPECT_EQ(r.servers[1].Ips, "127.0.0.4 127.0.0.5");
  EXPECT_EQ(r.servers[1].Long_addr, "");  // not a string
  EXPECT_EQ(r.servers[1].Id, 0);          // a number, not digits in a string

  // Element 2 is not a string and element 4 is empty: no address, so those
  // servers are dropped; element 3 keeps its place-bound members.
  EXPECT_EQ(r.servers[2].Ips, "127.0.0.6");
  EXPECT_EQ(r.servers[2].Long_addr, "");  // past the end of "locations"
  EXPECT_EQ(r.servers[2].Id, 4);
}

// A server's address is a host name or an IP literal. Anything more (a
// port, a path, a query, user information, blanks, control bytes) would let
// the service aim probes, downloads and uploads at a port and path of its
// choosing, so such an address is dropped.
TEST(ServerListTest, AddressesThatAreNoHostOrIpAreDropped) {
  struct Case {
    std::string address;
    bool kept;
  } cases[] = {
      {"127.0.0.9", true},
      {"speed-1.example.net", true},
      {"::1", true},
      {"2001:db8::7", true},
      {"localhost", true},
      {"127.0.0.9:8080", false},
      {"127.0.0.9:8080/steal?", false},
      {"127.0.0.9/x", false},
      {"user@127.0.0.9", false},
      {"127.0.0.9?a=1", false},
      {"127.0.0.9#f", false},
      {"a\tb", false},
      {"\u001b[2J", false},
      {"-lead.example", false},
      {"trail-.example", false},
      {"a..b", false},
      {std::string(64, 'a') + ".example", false},
      {"[::1]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    nlohmann::json reply = {{"servers", {"https://127.0.0.2 https://" + c.address}},
                            {"locations", {"A"}},
                            {"server_rids", {"1"}}};
    std::string body = reply.dump();
    ServerListReply r = ParseServerListReply(body);
    ASSERT_EQ(r.servers.size(), 1u) << c.address;
    std::vector<std::string> want = {"127.0.0.2"};
    if (c.kept) want.push_back(c.address);
    EXPECT_EQ(r.servers[0].IpList, want) << c.address;
    EXPECT_EQ(r.dropped.size(), c.kept ? 0u : 1u) << c.address;
  }
  // A server left without addresses is dropped; a list left empty is empty.
  ServerListReply none =
      ParseServerListReply(R"({"servers":["https://127.0.0.9:1/x", "https://a/b https://"]})");
  EXPECT_TRUE(none.servers.empty());
  EXPECT_EQ(none.dropped, (std::vector<std::string>{"127.0.0.9:1/x", "a/b", ""}));
}

// A Latin-1 location costs one character, not the whole list.
TEST(ServerListTest, InvalidUtf8IsRepairedNotFatal) {
  ServerListReply r =
      ParseServerListReply("{\"servers\":[\"https://127.0.0.2\"],\"locations\":[\"Z\xfcrich\"]}");
  ASSERT_EQ(r.servers.size(), 1u);
  EXPECT_EQ(r.servers[0].Long_addr, "Z\xef\xbf\xbdrich");
}

TEST(ServerListTest, RepliesWithoutServers) {
  struct Case {
    const char* body;
    std::optional<std::string> errormsg;
    const char* key;
  };
  const Case cases[] = {
      {R"({"servers":[],"errormsg":"Over quota"})", "Over quota", ""},
      {R"({"key":"pk","errormsg":"Over quota"})", "Over quota", "pk"},
      {R"({"servers":"127.0.0.2","errormsg":3})", std::nullopt, ""},
      {"not json", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {R"(["https://127.0.0.2"])", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ServerListReply r = ParseServerListReply(c.body);
    EXPECT_TRUE(r.servers.empty()) << c.body;
    EXPECT_EQ(r.errormsg, c.errormsg) << c.body;
    EXPECT_EQ(r.key, c.key) << c.body;
  }
}

TEST(ServerListTest, MoreLocationsThanServersAreIgnored) {
  ServerListReply r = ParseServerListReply(
      R"({"servers":["https://127.0.0.2"],"locations":["A","B"],"server_rids":["1","2"]})");
  ASSERT_EQ(r.servers.size(), 1u);
  EXPECT_EQ(r.servers[0].Long_addr, "A");
  EXPECT_EQ(r.servers[0].Id, 1);
}

TEST(ServerListTest, TraceOfTheReplyHidesTheResultsKey) {
  EXPECT_EQ(MaskedReplyForTrace(R"({"key":"pk-secret","servers":["https://127.0.0.2"]})"),
            R"({"key":"****","servers":["https://127.0.0.2"]})");
  EXPECT_EQ(MaskedReplyForTrace(R"({"servers":[]})"), R"({"servers":[]})");
  // A body that is not clean JSON is left out: it may hold the key.
  EXPECT_EQ(MaskedReplyForTrace(R"({"key":"pk-secret",)"),
            "(reply of 19 bytes, not a JSON object)");
  // So is one nested too deep to show (its re-serialisation would recurse).
  std::string deep =
      R"({"key":"pk","servers":)" + std::string(70000, '[') + std::string(70000, ']') + "}";
  EXPECT_EQ(MaskedReplyForTrace(deep), "(reply of 140023 bytes, not a JSON object)");
}

}  // namespace
}  // namespace ploz
