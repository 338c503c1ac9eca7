#include "standin/pages/results_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace standin {
namespace {

using nlohmann::json;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The part of the page from the element with this id to the end of its SVG.
std::string Svg(const std::string& html, const std::string& id) {
  size_t from = html.find("<svg id=\"" + id + "\"");
  if (from == std::string::npos) return "";
  size_t to = html.find("</svg>", from);
  return html.substr(from, to - from);
}

StoredResult Stored(const std::string& annotation = "") {
  StoredResult r;
  r.id = "00ab";
  r.created = "2026-01-02T03:04:05Z";
  r.annotation = annotation;
  return r;
}

// A document as a full test posts it: the fixed zeros of "ping" and
// "ping_max", rate pairs and buffer-bloat samples of every phase.
json MeasuredDocument() {
  return json::parse(R"({
    "chart_raw_down": [[1.5,0],[8.25,0],[10.5,0],[10.75,0]],
    "chart_raw_up": [[0.5,0],[2.5,0],[2.75,0]],
    "link_stress": [12, 11, 13, 40, 44, 60, 25, 31, 90],
    "link_stress_doing": ["p","p","p","d","d","d","u","u","e"],
    "ping": 0, "ping_max": 0,
    "best_speed_down": "10.00", "best_speed_up": "2.50",
    "streams_down": 6, "streams_up": 4,
    "info": {"userAgent": "PLOZCLI v0.1", "platform": "x"}
  })");
}

TEST(ResultsPageTest, SpreadOfSamples) {
  struct Case {
    std::vector<double> samples;
    double median, p90, max;
  };
  const Case cases[] = {
      {{5}, 5, 5, 5},
      {{30, 10, 20}, 20, 30, 30},
      {{4, 1, 3, 2}, 2.5, 4, 4},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5, 9, 10},
      {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 100}, 7, 7, 100},
  };
  for (const auto& c : cases) {
    auto s = SpreadOf(c.samples);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count, c.samples.size());
    EXPECT_DOUBLE_EQ(s->median, c.median) << ::testing::PrintToString(c.samples);
    EXPECT_DOUBLE_EQ(s->p90, c.p90) << ::testing::PrintToString(c.samples);
    EXPECT_DOUBLE_EQ(s->max, c.max) << ::testing::PrintToString(c.samples);
  }
  EXPECT_FALSE(SpreadOf({}));
}

TEST(ResultsPageTest, SamplesOfTheWrongTypeAreLeftOut) {
  json doc = json::parse(R"({
    "chart_raw_down": [[1.5,0], "x", [2.5,0], [], [null,0], 3, {"a":1}],
    "chart_raw_up": "[[1,0]]",
    "link_stress": [10, "a", 20, 30, 40, null],
    "link_stress_doing": ["p", "p", "d", " u ", "e", "p"]
  })");
  PageSamples s = ReadPageSamples(doc);
  EXPECT_EQ(s.down, (std::vector<double>{1.5, 2.5, 3}));
  EXPECT_TRUE(s.up.empty());
  EXPECT_EQ(s.idle, (std::vector<double>{10}));
  EXPECT_EQ(s.download, (std::vector<double>{20}));
  EXPECT_EQ(s.upload, (std::vector<double>{30}));
  EXPECT_EQ(s.all, (std::vector<double>{10, 20, 30, 40}));

  // Phases missing or of the wrong type: the samples still count as taken.
  s = ReadPageSamples(json::parse(R"({"link_stress": [5, 6], "link_stress_doing": 7})"));
  EXPECT_EQ(s.all, (std::vector<double>{5, 6}));
  EXPECT_TRUE(s.idle.empty());
}

TEST(ResultsPageTest, ChartsHoldOnePointPerSample) {
  std::string html = RenderResultsPage(Stored(), MeasuredDocument(), "https://h/r/00ab");
  std::string down = Svg(html, "chart-down"), up = Svg(html, "chart-up");
  std::string latency = Svg(html, "chart-latency");
  ASSERT_FALSE(down.empty());
  ASSERT_FALSE(up.empty());
  ASSERT_FALSE(latency.empty());
  EXPECT_EQ(Count(down, "class=\"pt\""), 4u);
  EXPECT_EQ(Count(up, "class=\"pt\""), 3u);
  // The polyline joins the same points.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(down, m, std::regex("points=\"([^\"]*)\"")));
  EXPECT_EQ(Count(m[1].str(), ","), 4u);
  EXPECT_EQ(Count(latency, "class=\"lat idle\""), 3u);
  EXPECT_EQ(Count(latency, "class=\"lat download\""), 3u);
  EXPECT_EQ(Count(latency, "class=\"lat upload\""), 2u);
  // One median and one 90th-percentile mark per phase with samples.
  EXPECT_EQ(Count(latency, "class=\"median\""), 3u);
  EXPECT_EQ(Count(latency, "class=\"p90\""), 3u);

  // The highest sample sits at the top of its axis, the lowest above zero.
  EXPECT_NE(down.find(">sample 4: 10.75 Mbit/s<"), std::string::npos);
  EXPECT_NE(down.find(">20</text>"), std::string::npos) << down;  // axis top for 10.75
}

TEST(ResultsPageTest, LatenciesComeFromTheSamplesNotTheFixedMembers) {
  std::string html = RenderResultsPage(Stored(), MeasuredDocument(), "https://h/r/00ab");
  EXPECT_NE(html.find("<td id=\"latency-idle\">idle 12 ms (median of 3 samples)</td>"),
            std::string::npos);
  // The highest includes the sample taken while the test was ending.
  EXPECT_NE(html.find("<td id=\"latency-max\">highest 90 ms (of 9 samples)</td>"),
            std::string::npos);
  // Under load against idle: download median 44, upload median 28.
  EXPECT_NE(html.find("<td id=\"load-down\">+32 ms latency under load (median 44 ms, idle 12 "
                      "ms)</td>"),
            std::string::npos);
  EXPECT_NE(html.find("<td id=\"load-up\">+16 ms latency under load (median 28 ms, idle 12 "
                      "ms)</td>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><th>download</th><td>3</td><td>44</td><td>60</td><td>60</td></tr>"),
            std::string::npos);
  // Both megabits: 10.00 x 2^20 bits is 10.49 x 10^6.
  EXPECT_NE(html.find("<td id=\"speed-down\">10.00 Mbit/s (10.49 million bit/s)</td>"),
            std::string::npos);
  EXPECT_NE(html.find("2^20 = 1,048,576 bits"), std::string::npos);
}

TEST(ResultsPageTest, DocumentWithoutSamplesSaysSo) {
  for (const char* text : {"{}", R"({"link_stress": [], "chart_raw_down": [], "ping": 0})"}) {
    std::string html = RenderResultsPage(Stored(), json::parse(text), "https://h/r/00ab");
    EXPECT_EQ(Count(html, "<circle"), 0u) << text;
    EXPECT_EQ(Count(html, ">no samples</text>"), 5u) << text;  // two rate rows, three phases
    EXPECT_NE(html.find(">idle not measured (no idle samples)<"), std::string::npos) << text;
    EXPECT_NE(html.find(">highest not measured (no samples)<"), std::string::npos) << text;
    EXPECT_NE(html.find("<td id=\"speed-down\">not measured</td>"), std::string::npos) << text;
    EXPECT_NE(html.find("<td id=\"load-down\">latency under load not measured</td>"),
              std::string::npos)
        << text;
  }
}

// Every tag of the page is one the page writes itself, whatever the document
// and the envelope carried.
TEST(ResultsPageTest, HostileTextStaysText) {
  const std::string evil = "<script>alert('x')</script><img src=x onerror=alert(1)>\"&";
  json doc = MeasuredDocument();
  doc["best_speed_down"] = evil;
  doc["streams_up"] = evil;
  doc["info"]["userAgent"] = evil;
  doc["ping_servers_rids"] = {evil, "1002"};
  doc["ping_servers_locations"] = {"Stand-in A", evil, "</table></svg><svg onload=alert(1)>"};
  doc["ping_chart_ms"] = {{1.5, 2}, evil};
  doc["log"] = {evil, 5};
  doc["chart_raw_up"] = {{1e300, 0}, {2, 0}};
  std::string html = RenderResultsPage(Stored(evil), doc, "https://h/r/\"><script>");

  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<svg onload"), std::string::npos);
  const std::set<std::string> ours = {
      "!DOCTYPE",   "html",  "head", "meta", "title",    "style",  "body", "h1",      "h2",
      "caption",    "table", "tr",   "th",   "td",       "p",      "div",  "section", "figure",
      "figcaption", "svg",   "line", "text", "polyline", "circle", "g",    "pre",     "a"};
  std::regex tag("<(/?)([!A-Za-z][A-Za-z0-9]*)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator();
       ++it) {
    EXPECT_TRUE(ours.count((*it)[2].str())) << "foreign tag <" << (*it)[2].str();
  }
  // Speed, streams, user agent, server id, location, probe row, log line, comment.
  EXPECT_EQ(Count(html, HtmlEscape(evil)), 8u);
  EXPECT_NE(html.find("&lt;/table&gt;&lt;/svg&gt;&lt;svg onload=alert(1)&gt;"), std::string::npos);
  // A huge sample is drawn at the top of a huge axis, not as hundreds of digits.
  EXPECT_EQ(Count(Svg(html, "chart-up"), "class=\"pt\""), 2u);
  EXPECT_NE(Svg(html, "chart-up").find(">1e+300</text>"), std::string::npos);
  EXPECT_LT(html.size(), 20000u);
}

}  // namespace
}  // namespace standin
