// The charts of the stand-in's pages, drawn on the server as inline SVG:
// the axes they share and a line chart of one or more series.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace standin {

// Drawing area of every chart, in SVG user units; the SVG scales to the
// width it gets, so one geometry serves desktop and phone.
constexpr double kChartWidth = 360, kChartLeft = 46, kChartRight = 10;

// A round axis top at or above v: 1, 2, 2.5 or 5 times a power of ten.
double AxisTop(double v);

// The level an axis is drawn for, so that one spike cannot set the scale
// alone: the 95th percentile of the values, with at least one value above
// it once there are five or more, and never below floor. Fewer than five
// values have no bulk to tell a spike from: their highest. 0 for none.
double BulkLevel(std::vector<double> values, double floor = 0);

// An axis from zero that covers every value up to twice the bulk of them
// (BulkLevel), so the bulk always has half the height or more before
// rounding; a value further out that does not fit under the rounded top
// lies beyond it and is drawn as a marker on the edge with its value.
struct FittedAxis {
  double top = 1;
  bool Beyond(double v) const { return v > top * (1 + 1e-9); }  // AxisTop may land a hair below
};
FittedAxis FitAxis(const std::vector<double>& values, double floor = 0);

// One line of a chart. A missing value breaks the line there: nothing is
// drawn for it, never a zero.
struct ChartSeries {
  std::string key;    // CSS class of its line and points (our own word)
  std::string label;  // for the legend and the points' titles (our own words)
  std::vector<std::optional<double>> values;
  // A link for each value's point (already fit for an attribute), or none.
  std::vector<std::string> links;
};

struct ChartLayout {
  std::string id;       // of the SVG, our own word
  std::string title;    // escaped
  std::string unit;     // under the axis, our own words
  std::string unitTip;  // in each point's title after its value ("Mbit/s")
  std::string xFirst;   // labels under the two ends of the x axis, escaped
  std::string xLast;
  // Point titles name each point by this, escaped, one per position.
  std::vector<std::string> pointNames;
  // Where each position lies across, from 0 (left) to 1 (right); empty:
  // evenly spaced by position.
  std::vector<double> x;
  std::string empty = "no values";  // in place of the points when there are none
  bool fitBulk = false;             // FitAxis instead of an axis up to the highest value
  std::string caption;              // escaped
};

// Gridlines at zero, half the top and the top with their labels, one
// polyline per unbroken run of each series and a point per value. With
// fitBulk, a value beyond the axis is a triangle on the top edge pointing
// past it, with its value; the series' legend counts them.
std::string LineChart(const ChartLayout& layout, const std::vector<ChartSeries>& series);

}  // namespace standin
