// The results endpoint: posted envelopes stored and served back as JSON,
// as posted, and as an escaped HTML page.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standin/service/service_testing.h"

namespace standin {
namespace {

using nlohmann::json;

TEST(ServiceTest, ResultsAreStoredAndServedBack) {
  Standin s;
  ASSERT_EQ(s.error, "");
  std::string key = s.ResultsKey();
  // link_stress and link_stress_doing belong together by position: 12.5 goes with "p", 13 with "d"
  // and 40 with "u". The log line carries a script tag to test the escaping.
  std::string doc = R"({"key":"K","best_speed_down":"10.00","best_speed_up":"2.50","ping":7.25,)"
                    R"("link_stress":[12.5,13,40],"link_stress_doing":["p","d","u"],)"
                    R"("log":["0.001 Test initiated","<script>alert(1)</script>"]})";
  std::string envelope = ResultsEnvelope(doc, "<b>my & comment</b>", key);
  // The key is sent twice, at the head of the c parameter and inside the envelope.
  auto r =
      s.Api()->Post("/speedtest/post?c=" + key + "-1700000000-7", envelope, "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string url = json::parse(r->body)["url"].get<std::string>();
  std::string prefix = s.settings["PLOZ_RESULTS_URL"] + "/results/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string path = "/speedtest/results/" + url.substr(prefix.size());

  auto asJson = s.Api()->Get(path + ".json");
  ASSERT_TRUE(asJson);
  // Parsed documents are compared, so spacing and member order do not matter here; the envelope
  // below must come back byte for byte.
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
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // 13 is the one sample marked "d", so it is the download latency, written without decimals.
  EXPECT_NE(html.find("<th>download (ms)</th><td><span class=\"num\">13</span></td>"),
            std::string::npos);
  EXPECT_NE(html.find("10.00"), std::string::npos);
}

TEST(ServiceTest, ResultsEndpointRefusesBadEnvelopes) {
  Standin s;
  ASSERT_EQ(s.error, "");
  std::string key = s.ResultsKey();
  // The rows fail at successive stages: an envelope that does not parse, a key that is not known,
  // an inner document that is cut off. In the last row the quotes in the comment break the
  // envelope itself, so it gets the first row's error.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "the envelope is not a JSON object"},
      {ResultsEnvelope("{}", "", "feedfacefeedfacefeedface"), "unknown results key"},
      {ResultsEnvelope("{\"a\":", "", key), "the \"json\" member is not a JSON object"},
      {ResultsEnvelope("{}", "say \"hi\"", key), "the envelope is not a JSON object"},
  };
  for (const auto& c : cases) {
    // The c parameter holds a good key in every row, so the unknown key is refused for what the
    // envelope says.
    auto r = s.Api()->Post("/speedtest/post?c=" + key + "-1-1", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(json::parse(r->body)["error"], c.error) << c.body;
  }
}

// A service on both families hands each client a results address of the
// family it came by, and never a name that the client made up.
TEST(ServiceTest, ResultsAddressNamesTheServiceAsTheClientReachedIt) {
  Standin s({"--listen", "127.0.0.1", "--listen", "::1", "--hostname", "standin.lab.example"});
  ASSERT_EQ(s.error, "");
  const std::string port = std::to_string(s.apiPort());
  // A listening address with the right port is echoed, and the configured name matches in any
  // letter case but comes back in lower case. A foreign name, a wrong port as in "[::1]:1" and an
  // empty header all fall back to the configured name with the real port.
  struct Case {
    std::string host;  // the request's Host header
    std::string base;  // of the results address
  } cases[] = {
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port},
      {"[::1]:" + port, "https://[::1]:" + port},
      {"Standin.Lab.Example:" + port, "https://standin.lab.example:" + port},
      {"evil.example:" + port, "https://standin.lab.example:" + port},
      {"[::1]:1", "https://standin.lab.example:" + port},
      {"", "https://standin.lab.example:" + port},
  };
  for (const Case& c : cases) {
    const std::string key = s.ResultsKey();
    auto r = s.Api()->Post("/speedtest/post?c=" + key + "-1700000000-7", {{"Host", c.host}},
                           ResultsEnvelope(R"({"key":"K"})", "", key), "application/json");
    ASSERT_TRUE(r) << c.host;
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string url = json::parse(r->body)["url"].get<std::string>();
    // What stands before the path is the scheme, host and port. Without that path the whole
    // address would be compared and the check would fail.
    EXPECT_EQ(url.substr(0, url.find("/speedtest/")), c.base) << c.host;
  }
}

}  // namespace
}  // namespace standin
