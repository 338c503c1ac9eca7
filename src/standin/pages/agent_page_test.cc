#include "standin/pages/agent_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "standin/pages/page_testing.h"
#include "standin/pages/page_text.h"

namespace standin {
namespace {

// Results of one agent, newest first as the store lists them: one an
// hour back from 2027-01-02T12:00:00Z, each with these download and idle
// figures (nullopt: not measured) and no upload figure at all.
AgentHistory History(const std::vector<std::optional<double>>& mbit,
                     const std::vector<std::optional<double>>& idle) {
  AgentHistory h;
  h.agent.account = "alice";
  h.agent.machine = "lab-1";
  for (size_t i = 0; i < mbit.size(); ++i) {
    AgentResult r;
    const int hour = 12 - static_cast<int>(i);
    r.stored.id = "r" + std::to_string(i);
    r.stored.created =
        "2027-01-02T" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + ":00:00Z";
    r.at = 1798891200 - 3600 * static_cast<int64_t>(i);
    if (mbit[i]) r.stored.figures.downloadBps = static_cast<int64_t>(*mbit[i] * 1048576);
    r.stored.figures.idleLatencyMs = i < idle.size() ? idle[i] : std::nullopt;
    r.stored.figures.downloadLatencyMs = 40;
    r.stored.figures.uploadLatencyMs = 30;
    h.results.push_back(r);
  }
  return h;
}

// The rows of a chart's table, as a reader sees them.
std::vector<std::string> TableRows(const std::string& html, const std::string& id) {
  size_t from = html.find("<table id=\"table-" + id + "\">");
  if (from == std::string::npos) return {"no table " + id};
  const std::string table = html.substr(from, html.find("</table>", from) - from);
  std::vector<std::string> rows;
  std::regex row("<tr>(.*?)</tr>");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
       it != std::sregex_iterator(); ++it) {
    rows.push_back(TextOf((*it)[1].str()));
  }
  return rows;
}

TEST(AgentPageTest, ChartsAndTablesOfNoneOneAndManyResults) {
  struct Case {
    const char* what;
    std::vector<std::optional<double>> mbit, idle;
    size_t downPoints, idlePoints;
  } cases[] = {
      {"none", {}, {}, 0, 0},
      {"one", {8}, {12}, 1, 1},
      {"many, some not measured", {8, std::nullopt, 9, 10, 9.5}, {12, 13, std::nullopt}, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string html = RenderAgentPage(History(c.mbit, c.idle));
    EXPECT_EQ(Count(Svg(html, "history-down"), "<circle class=\"pt\""), c.downPoints);
    EXPECT_EQ(Count(Svg(html, "history-idle"), "<circle class=\"pt\""), c.idlePoints);
    EXPECT_EQ(Count(Svg(html, "history-up"), "<circle"), 0u);
    // Two series under load, each measured in every result.
    EXPECT_EQ(Count(Svg(html, "history-loaded"), "<circle class=\"pt\""), 2 * c.mbit.size());
    const std::vector<std::string> down = TableRows(html, "down");
    // The heading first; without results, a row that says so.
    ASSERT_EQ(down.size(), std::max<size_t>(c.mbit.size(), 1) + 1);
    EXPECT_EQ(down[0], "Result, UTC|Mbit/s|");
    if (c.mbit.empty()) {
      EXPECT_EQ(down[1], "no results|");
    }
    for (size_t i = 0; i < c.mbit.size(); ++i) {
      EXPECT_EQ(down[i + 1], "2027-01-02 " + std::string(12 - i < 10 ? "0" : "") +
                                 std::to_string(12 - i) + ":00:00|" +
                                 (c.mbit[i] ? NumberText(*c.mbit[i]) : "not measured") + "|");
    }
    EXPECT_EQ(TableRows(html, "loaded")[0], "Result, UTC|download, ms|upload, ms|");
    EXPECT_EQ(Count(html, "<a href=\"/speedtest/results/r0\">"), c.mbit.empty() ? 0u : 8u)
        << "a point where measured (download, idle, two under load, no upload) and a row in each "
           "of the four tables";
    EXPECT_EQ(html.find("<td>0.00</td>"), std::string::npos);
    EXPECT_EQ(html.find("older ones are in the results API"), std::string::npos);
  }
}

TEST(AgentPageTest, PointsLieAtTheirTimesAndAnOutlierIsMarked) {
  // Ten results an hour apart, the newest far above the others.
  std::vector<std::optional<double>> mbit = {950, 9, 10, 9, 11, 10, 9, 10, 10, 9};
  std::vector<std::optional<double>> idle(10, 12.0);
  AgentHistory h = History(mbit, idle);
  // The oldest: 8 h before the next.
  h.results[9].at = *h.results[8].at - 8 * 3600;
  h.results[9].stored.created = "2027-01-01T20:00:00Z";
  h.more = true;
  const std::string html = RenderAgentPage(h);
  const std::string down = Svg(html, "history-down");
  EXPECT_EQ(Count(down, "<circle class=\"pt\""), 9u);
  EXPECT_EQ(Count(down, "class=\"pt over\""), 1u);
  EXPECT_NE(down.find("<title>2027-01-02T12:00:00Z: 950.00 Mbit/s, beyond the axis</title>"),
            std::string::npos);
  EXPECT_NE(down.find(">950 Mbit/s, beyond the axis</text>"), std::string::npos);
  // Across by time: the oldest at the left edge, then a gap of 8 hours of
  // the 16 the chart spans before the next.
  const std::vector<double> xs = PointsAcross(down);
  ASSERT_EQ(xs.size(), 9u);
  EXPECT_NEAR(xs[0], 46, 0.06);
  EXPECT_NEAR(xs[1], 46 + 304 * 8.0 / 16, 0.06);
  EXPECT_NEAR(xs[2], 46 + 304 * 9.0 / 16, 0.06);
  EXPECT_NE(down.find(">2027-01-01 20:00</text>"), std::string::npos);
  EXPECT_NE(down.find(">2027-01-02 12:00</text>"), std::string::npos);
  EXPECT_NE(TextOf(html).find("the newest 10 results are shown; older ones are in the results API"),
            std::string::npos);
}

TEST(AgentPageTest, HostileNameStaysText) {
  AgentHistory h = History({8, 9}, {12, 13});
  h.agent.machine = "</svg><script>alert(1)</script>&\"'";
  h.agent.address = "<img src=x onerror=alert(1)>";
  const std::string html = RenderAgentPage(h);
  EXPECT_EQ(ForeignTags(html), std::vector<std::string>{});
  EXPECT_EQ(Count(html, HtmlEscape(h.agent.machine)), 2u);  // the title and the heading
  EXPECT_NE(html.find("?machine=%3C%2Fsvg%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E%26%22%27&amp;"),
            std::string::npos);
}

}  // namespace
}  // namespace standin
