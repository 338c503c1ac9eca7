/*
 * Checks LineChart by reading its SVG text back with regular expressions and comparing it with the
 * values that went in. Chart builds a one-series chart whose names and links carry each value's
 * index, and AxisTopOf reads the scale from the printed labels, so that points are checked against
 * the axis a reader sees. One test runs a table of value sets through both; the other sets the
 * positions across itself.
 */
#include "standin/pages/chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "standin/pages/page_testing.h"

namespace standin {
namespace {

using Values = std::vector<std::optional<double>>;

// The plot of every line chart: x from 46 to 350, y from 22 (the axis top)
// down to 146 (zero).
constexpr double kPlotLeft = 46, kPlotWidth = 304, kPlotTop = 22, kPlotHeight = 124;

// Point i is named p and i and links to /r/ and i, which lets a test trace a drawn point back to
// its value even where gaps leave some out.
std::string Chart(const Values& values, bool fitBulk, std::vector<double> x = {}) {
  ChartLayout layout;
  layout.id = "c";
  layout.title = "t";
  layout.unit = "Mbit/s";
  layout.unitTip = "Mbit/s";
  layout.fitBulk = fitBulk;
  layout.x = std::move(x);
  ChartSeries s{"s", "rate", values, {}};
  for (size_t i = 0; i < values.size(); ++i) {
    layout.pointNames.push_back("p" + std::to_string(i));
    s.links.push_back("/r/" + std::to_string(i));
  }
  return LineChart(layout, {s});
}

double AxisTopOf(const std::string& svg) {
  // Stays -1 when no label is found, which fails the axisMin check below.
  double top = -1;
  std::regex label("<text class=\"ylabel\"[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator();
       ++it) {
    top = std::stod((*it)[1].str());  // the last is the top
  }
  return top;
}

// Every value is a point where the labelled axis puts it, or a marker on
// the top edge when it lies beyond; a missing value is neither, and breaks
// the line.
TEST(ChartTest, PointsLinesAndMarkersFollowTheValues) {
  std::vector<std::optional<double>> ramp;
  for (int i = 0; i < 40; ++i) ramp.push_back(10 + i * 0.25);
  Values spiked = ramp;
  // Replaces 14.25. The 38th of the sorted values is then 19.5, so all but the spike lie within
  // twice that and the top is 20.
  spiked[17] = 5000;
  // Two spikes among forty: within the 5% the axis leaves out.
  Values twoSpikes(40, 1.0);
  twoSpikes[5] = 1.4;
  twoSpikes[10] = 900;
  twoSpikes[30] = 800;
  // points, beyond and lines are the expected counts of circles, edge markers and polylines.
  // axisMin and axisMax only bound the top, so a different round step between them would still
  // pass.
  struct Case {
    const char* what;
    Values values;
    bool fitBulk;
    size_t points, beyond, lines;
    double axisMin, axisMax;
    const char* overlabel;  // "" for none
  } cases[] = {
      {"none", {}, true, 0, 0, 0, 1, 1, ""},
      {"one", {7}, true, 1, 0, 0, 7, 10, ""},
      {"many", ramp, true, 40, 0, 1, 19.75, 20, ""},
      {"a gap breaks the line", {1, 2, std::nullopt, 3, 4}, true, 4, 0, 2, 4, 5, ""},
      {"gaps on both sides leave a lone point",
       {1, std::nullopt, 2, std::nullopt, 3},
       true,
       3,
       0,
       0,
       3,
       5,
       ""},
      {"missing is not zero", {std::nullopt, 5, std::nullopt}, true, 1, 0, 0, 5, 5, ""},
      {"one spike is marked, not scaled to", spiked, true, 39, 1, 1, 19.75, 25,
       "5000 Mbit/s, beyond the axis"},
      {"without fitting, the spike sets the axis", spiked, false, 40, 0, 1, 5000, 5000, ""},
      {"two spikes", twoSpikes, true, 38, 2, 1, 1.4, 2.8, "2 beyond the axis, up to 900 Mbit/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string svg = Chart(c.values, c.fitBulk);
    const double top = AxisTopOf(svg);
    EXPECT_GE(top, c.axisMin);
    EXPECT_LE(top, c.axisMax);
    EXPECT_EQ(Count(svg, "<polyline"), c.lines);
    EXPECT_EQ(Count(svg, "class=\"pt over\""), c.beyond);
    EXPECT_EQ(Count(svg, ">no values</text>"), c.values.empty() ? 1u : 0u);
    std::smatch m;
    EXPECT_EQ(std::regex_search(svg, m, std::regex("class=\"overlabel\"[^>]*>([^<]*)<"))
                  ? m[1].str()
                  : "",
              c.overlabel);
    size_t points = 0;
    // Matches circles alone, not edge markers, and captures the index, both coordinates and the
    // printed value.
    std::regex dot(
        "<a href=\"/r/(\\d+)\"><circle class=\"pt\" cx=\"([0-9.]+)\" cy=\"([0-9.]+)\"[^>]*>"
        "<title>p\\d+: ([^ ]+) Mbit/s</title>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), dot); it != std::sregex_iterator();
         ++it, ++points) {
      const size_t i = std::stoul((*it)[1].str());
      ASSERT_LT(i, c.values.size());
      ASSERT_TRUE(c.values[i].has_value());
      // The tolerances allow for rounding in the text: two decimals for values, and one for the
      // coordinates below.
      EXPECT_NEAR(std::stod((*it)[4].str()), *c.values[i], 0.006);
      EXPECT_NEAR(std::stod((*it)[3].str()), kPlotTop + kPlotHeight * (1 - *c.values[i] / top),
                  0.06);
      const double x = c.values.size() < 2
                           ? kPlotLeft + kPlotWidth / 2
                           : kPlotLeft + kPlotWidth * static_cast<double>(i) /
                                             static_cast<double>(c.values.size() - 1);
      EXPECT_NEAR(std::stod((*it)[2].str()), x, 0.06);
    }
    // Without this count, a pattern that matched nothing would skip every check in the loop and
    // pass.
    EXPECT_EQ(points, c.points);
  }
}

TEST(ChartTest, PointsLieAcrossWhereTheyAreGiven) {
  // Even spacing would put the middle point at 198; at 0.1 it belongs at 76.4.
  const std::string svg = Chart({1, 2, 3}, true, {0, 0.1, 1});
  const std::vector<double> xs = PointsAcross(svg);
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_NEAR(xs[0], kPlotLeft, 0.06);
  EXPECT_NEAR(xs[1], kPlotLeft + kPlotWidth * 0.1, 0.06);
  EXPECT_NEAR(xs[2], kPlotLeft + kPlotWidth, 0.06);
}

}  // namespace
}  // namespace standin
