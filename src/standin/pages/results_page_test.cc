#include "standin/pages/results_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "standin/pages/page_testing.h"

namespace standin {
namespace {

using nlohmann::json;

// The text of the table cell with this id.
std::string Cell(const std::string& html, const std::string& id) {
  size_t from = html.find("<td id=\"" + id + "\">");
  if (from == std::string::npos) return "no cell " + id;
  return TextOf(html.substr(from, html.find("</td>", from) - from));
}

// The text of the table row whose heading is th.
std::string RowText(const std::string& html, const std::string& th) {
  size_t from = html.find("<tr><th>" + th + "</th>");
  if (from == std::string::npos) return "no row " + th;
  return TextOf(html.substr(from, html.find("</tr>", from) - from));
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
  EXPECT_EQ(Cell(html, "latency-idle"), "idle 12 ms (median of 3 samples)");
  // The highest includes the sample taken while the test was ending.
  EXPECT_EQ(Cell(html, "latency-max"), "highest 90 ms (of 9 samples)");
  // Under load against idle: download median 44, upload median 28.
  EXPECT_EQ(Cell(html, "load-down"), "+32 ms latency under load (median 44 ms, idle 12 ms)");
  EXPECT_EQ(Cell(html, "load-up"), "+16 ms latency under load (median 28 ms, idle 12 ms)");
  EXPECT_EQ(RowText(html, "download"), "download|3|44|60|60|");
  // Both megabits: 10.00 x 2^20 bits is 10.49 x 10^6.
  EXPECT_EQ(Cell(html, "speed-down"), "10.00 Mbit/s (10.49 million bit/s)");
  EXPECT_NE(html.find("2^20 = 1,048,576 bits"), std::string::npos);
}

TEST(ResultsPageTest, DocumentWithoutSamplesSaysSo) {
  for (const char* text : {"{}", R"({"link_stress": [], "chart_raw_down": [], "ping": 0})"}) {
    std::string html = RenderResultsPage(Stored(), json::parse(text), "https://h/r/00ab");
    EXPECT_EQ(Count(html, "<circle"), 0u) << text;
    EXPECT_EQ(Count(html, ">no samples</text>"), 5u) << text;  // two rate rows, three phases
    EXPECT_EQ(Cell(html, "latency-idle"), "idle not measured (no idle samples)") << text;
    EXPECT_EQ(Cell(html, "latency-max"), "highest not measured (no samples)") << text;
    EXPECT_EQ(Cell(html, "speed-down"), "not measured") << text;
    EXPECT_EQ(Cell(html, "load-down"), "latency under load not measured") << text;
  }
}

// A document with these buffer-bloat samples by phase, and nothing else.
json LatencyDocument(const std::vector<double>& idle, const std::vector<double>& download,
                     const std::vector<double>& upload) {
  json doc = {{"link_stress", json::array()}, {"link_stress_doing", json::array()}};
  for (const auto& [letter, samples] :
       {std::pair{"p", &idle}, std::pair{"d", &download}, std::pair{"u", &upload}}) {
    for (double v : *samples) {
      doc["link_stress"].push_back(v);
      doc["link_stress_doing"].push_back(letter);
    }
  }
  return doc;
}

std::vector<double> Range(double from, double step, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(from + step * i);
  return out;
}

// The latency axis is set by the bulk of the samples: what lies far beyond
// it is marked on the edge with its value, and everything else is drawn
// where the axis says.
TEST(ResultsPageTest, LatencyAxisFitsTheBulkAndMarksWhatLiesBeyond) {
  struct Case {
    const char* name;
    std::vector<double> idle, download, upload;
    double axisMin, axisMax;          // the axis top lies within
    std::vector<std::string> beyond;  // "phase value" of each sample marked beyond the axis
    std::vector<std::string> labels;  // of each phase with a sample marked
  };
  std::vector<double> spike = Range(30, 2, 10);  // 30 .. 48
  spike.push_back(5000);
  // clang-format off
  const Case cases[] = {
      {"one huge outlier", Range(10, 0.5, 10), spike, Range(20, 1, 10), 48, 96,
       {"download 5000.00"}, {"5000 ms, beyond the axis"}},
      {"one spike among five", {}, {1, 1.2, 1, 1.1, 900}, {}, 1.2, 2.4,
       {"download 900.00"}, {"900 ms, beyond the axis"}},
      {"spikes in two phases", Range(10, 0.5, 50), {12, 13, 700, 12, 14}, {11, 12, 13, 800, 900},
       34.5, 69, {"download 700.00", "upload 800.00", "upload 900.00"},
       {"700 ms, beyond the axis", "2 beyond the axis, up to 900 ms"}},
      {"bufferbloat is the bulk, not an outlier", Range(10, 0.5, 10), Range(280, 5, 10), {},
       325, 650, {}, {}},
      {"a phase's median stays on the axis", Range(10, 0, 30), {400}, {}, 400, 800, {}, {}},
      {"a sample under twice the bulk stays on the axis", Range(10, 0, 15), {10, 10, 19, 10, 10},
       {}, 19, 38, {}, {}},
      {"fewer than five samples", {1, 1, 1, 900}, {}, {}, 900, 1800, {}, {}},
      {"all equal", Range(20, 0, 4), Range(20, 0, 4), Range(20, 0, 4), 20, 40, {}, {}},
      {"all equal and small", Range(0.05, 0, 12), {}, {}, 0.05, 0.1, {}, {}},
      {"all zero", Range(0, 0, 12), {}, {}, 1e-9, 1, {}, {}},
      {"no samples", {}, {}, {}, 1e-9, 1, {}, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html =
        RenderResultsPage(Stored(), LatencyDocument(c.idle, c.download, c.upload), "https://h/r/1");
    std::string chart = Svg(html, "chart-latency");
    // Ticks at zero, half the top and the top, each label exact.
    std::vector<double> ticks;
    std::regex tick("<text class=\"xtick[^\"]*\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(chart.begin(), chart.end(), tick);
         it != std::sregex_iterator(); ++it) {
      ticks.push_back(std::stod((*it)[1].str()));
    }
    ASSERT_EQ(ticks.size(), 3u);
    const double axis = ticks[2];
    EXPECT_EQ(ticks[0], 0);
    EXPECT_NEAR(ticks[1], axis / 2, axis * 1e-9);
    EXPECT_GE(axis, c.axisMin);
    EXPECT_LE(axis, c.axisMax);

    std::vector<std::string> beyond;
    std::regex over("class=\"lat (\\w+) over\"[^>]*><title>([^ ]+) ms, beyond the axis</title>");
    for (auto it = std::sregex_iterator(chart.begin(), chart.end(), over);
         it != std::sregex_iterator(); ++it) {
      beyond.push_back((*it)[1].str() + " " + (*it)[2].str());
      EXPECT_GT(std::stod((*it)[2].str()), axis);
    }
    EXPECT_EQ(beyond, c.beyond);
    std::vector<std::string> labels;
    std::regex label("<text class=\"overlabel\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(chart.begin(), chart.end(), label);
         it != std::sregex_iterator(); ++it) {
      labels.push_back((*it)[1].str());
    }
    EXPECT_EQ(labels, c.labels);

    // Every other sample is a dot inside the plot, at its value on the axis
    // as labelled (the plot runs from x 70 to x 350).
    size_t dots = 0;
    std::regex dot("<circle class=\"lat \\w+\" cx=\"([0-9.]+)\"[^>]*><title>([^ ]+) ms</title>");
    for (auto it = std::sregex_iterator(chart.begin(), chart.end(), dot);
         it != std::sregex_iterator(); ++it) {
      ++dots;
      EXPECT_NEAR(std::stod((*it)[1].str()), 70 + 280 * std::stod((*it)[2].str()) / axis, 0.11)
          << (*it)[0];
    }
    EXPECT_EQ(dots + beyond.size(), c.idle.size() + c.download.size() + c.upload.size());
  }

  // The table beside the chart keeps the outlier exact.
  std::string html = RenderResultsPage(
      Stored(), LatencyDocument(Range(10, 0.5, 10), spike, Range(20, 1, 10)), "https://h/r/1");
  EXPECT_EQ(RowText(html, "download"), "download|11|40|48|5000|");
  EXPECT_NE(RowText(html, "download (ms)").find("46.0, 48.0, 5000.0|"), std::string::npos)
      << RowText(html, "download (ms)");
}

TEST(ResultsPageTest, GroupedDigits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(GroupedDigits(n), text) << n;
}

// Byte counts read as counts; what is no count is shown as posted.
TEST(ResultsPageTest, ByteCountsAreGrouped) {
  const std::pair<json, const char*> cases[] = {
      {1234567, "1,234,567 bytes"},
      {0, "0 bytes"},
      {json::parse("18446744073709551615"), "18,446,744,073,709,551,615 bytes"},
      {1.5e9, "1,500,000,000 bytes"},
      {2.5, "2.5"},
      {-5, "-5"},
      {1e30, "1e+30"},
      {"12 GB", "12 GB"},
      {nullptr, ""},
  };
  for (const auto& [value, text] : cases) {
    json doc = MeasuredDocument();
    doc["total_bytes_down"] = value;
    doc["total_bytes_up"] = 1000;
    std::string html = RenderResultsPage(Stored(), doc, "https://h/r/1");
    EXPECT_EQ(RowText(html, "Bytes down"), std::string("Bytes down|") + text + "|") << value;
    EXPECT_EQ(RowText(html, "Bytes up"), "Bytes up|1,000 bytes|");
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
  EXPECT_EQ(ForeignTags(html), std::vector<std::string>{});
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
