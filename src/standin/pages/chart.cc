/*
 * Draws a line chart as an SVG string and chooses the scale of its y axis. LineChart first gathers
 * the values of all series and fixes one axis for them, through FitAxis or straight through
 * AxisTop, and only then writes gridlines, lines and points, since their heights depend on that
 * top. FitAxis rests on BulkLevel for how far the bulk reaches and on AxisTop for a round number.
 * Strings from the layout and series enter the markup unescaped, so callers must pass them ready
 * for HTML.
 */
#include "standin/pages/chart.h"

#include <algorithm>
#include <cmath>

#include "standin/pages/page_text.h"

namespace standin {

double AxisTop(double v) {
  // Zero, a negative value and NaN all end here; a top above zero lets LineChart divide by it.
  if (!(v > 0)) return 1;
  double p = std::pow(10.0, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    // For 19.75 the power is 10, 1 times it is too low and 2 times it fits, so the top is 20. The
    // tiny tolerance keeps a value that rounding left just above a step from jumping to the next
    // one.
    if (m * p >= v * (1 - 1e-12)) return m * p;
  }
  return 10 * p;
}

double BulkLevel(std::vector<double> values, double floor) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  size_t rank = n;
  // rank counts from 1. Forty values give rank 38, leaving two above it; five would give 5, and
  // the cap lowers that to 4 so that the highest stays outside.
  if (n >= 5) rank = std::min(static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n))), n - 1);
  return std::max(values[rank - 1], floor);
}

FittedAxis FitAxis(const std::vector<double>& values, double floor) {
  const double reach = 2 * BulkLevel(values, floor);
  double kept = 0;
  for (double v : values) {
    // The top is rounded from the highest value within reach, not from reach itself: with a bulk
    // of 1.4 and spikes of 800 and 900, reach is 2.8, the highest kept is 1.4 and the top becomes
    // 2.
    if (v <= reach) kept = std::max(kept, v);
  }
  return FittedAxis{AxisTop(kept)};
}

namespace {

std::string N1(double v) {
  return NumberText(v, 1);
}

}  // namespace

std::string LineChart(const ChartLayout& layout, const std::vector<ChartSeries>& series) {
  // The top margin holds the markers of values beyond the axis and their
  // label; the bottom one the x labels and, below them, the unit.
  const double height = 186, top = 22, bottom = 40;
  const double left = kChartLeft, right = kChartWidth - kChartRight;
  const double plotW = right - left, plotH = height - top - bottom;
  size_t positions = 0;
  std::vector<double> all;
  for (const ChartSeries& s : series) {
    positions = std::max(positions, s.values.size());
    for (const std::optional<double>& v : s.values) {
      if (v) all.push_back(*v);
    }
  }
  FittedAxis axis;
  if (layout.fitBulk) {
    axis = FitAxis(all);
  } else {
    double maxV = 0;
    for (double v : all) maxV = std::max(maxV, v);
    axis.top = AxisTop(maxV);
  }
  const bool fit = layout.fitBulk;
  // Three evenly spaced positions lie at 46, 198 and 350. A lone one goes in the middle, as the
  // division would otherwise be by zero.
  auto X = [&](size_t i) {
    if (i < layout.x.size()) return left + plotW * std::clamp(layout.x[i], 0.0, 1.0);
    return positions < 2
               ? left + plotW / 2
               : left + plotW * static_cast<double>(i) / static_cast<double>(positions - 1);
  };
  // SVG counts y downwards, so the axis top is at 22 and zero at 146.
  auto Y = [&](double v) { return top + plotH * (1 - std::clamp(v / axis.top, 0.0, 1.0)); };

  std::string out = "<figure class=\"chart\">\n<svg id=\"" + layout.id + "\" class=\"line-chart\"" +
                    " viewBox=\"0 0 " + NumberText(kChartWidth, 0) + " " + NumberText(height, 0) +
                    "\" role=\"img\" aria-labelledby=\"" + layout.id + "-title\">\n<title id=\"" +
                    layout.id + "-title\">" + layout.title + "</title>\n";
  for (double f : {0.0, 0.5, 1.0}) {
    double y = Y(axis.top * f);
    out += "<line class=\"grid\" x1=\"" + N1(left) + "\" y1=\"" + N1(y) + "\" x2=\"" + N1(right) +
           "\" y2=\"" + N1(y) + "\"/>";
    out += "<text class=\"ylabel\" x=\"" + N1(left - 4) + "\" y=\"" + N1(y + 4) + "\">" +
           TickLabel(axis.top * f) + "</text>\n";
  }
  const double xLabelY = top + plotH + 14;
  if (!layout.xFirst.empty()) {
    out += "<text class=\"xfirst\" x=\"" + N1(left) + "\" y=\"" + N1(xLabelY) + "\">" +
           layout.xFirst + "</text>\n";
  }
  if (!layout.xLast.empty()) {
    out += "<text class=\"xlabel\" x=\"" + N1(right) + "\" y=\"" + N1(xLabelY) + "\">" +
           layout.xLast + "</text>\n";
  }
  out += "<text class=\"unit\" x=\"" + N1(left) + "\" y=\"" + N1(height - 6) + "\">" + layout.unit +
         "</text>\n";
  if (all.empty()) {
    out += "<text class=\"none\" x=\"" + N1(left + plotW / 2) + "\" y=\"" + N1(top + plotH / 2) +
           "\">" + layout.empty + "</text>\n";
  }
  size_t beyond = 0;
  double highest = 0;
  for (const ChartSeries& s : series) {
    out += "<g class=\"series " + s.key + "\">\n";
    // One polyline per run of values without a gap.
    std::string run;
    size_t runLength = 0;
    auto EndRun = [&] {
      // One value makes no line; its point below still shows it.
      if (runLength >= 2) out += "<polyline class=\"line\" points=\"" + run + "\"/>\n";
      run.clear();
      runLength = 0;
    };
    for (size_t i = 0; i < s.values.size(); ++i) {
      if (!s.values[i]) {
        EndRun();
        continue;
      }
      run += (runLength++ ? " " : "") + N1(X(i)) + "," + N1(Y(*s.values[i]));
    }
    EndRun();
    // A second pass, so that the points are painted over the line.
    for (size_t i = 0; i < s.values.size(); ++i) {
      if (!s.values[i]) continue;
      const double v = *s.values[i];
      const std::string name = i < layout.pointNames.size() ? layout.pointNames[i] : "";
      const std::string link = i < s.links.size() ? s.links[i] : "";
      const std::string tip = name + (name.empty() ? "" : ": ") +
                              (series.size() > 1 ? s.label + " " : "") + NumberText(v) + " " +
                              layout.unitTip;
      if (!link.empty()) out += "<a href=\"" + link + "\">";
      if (fit && axis.Beyond(v)) {
        ++beyond;
        highest = std::max(highest, v);
        out += "<path class=\"pt over\" d=\"M" + N1(X(i) - 3.5) + "," + N1(top) +
               "l3.5,-6l3.5,6z\">" + "<title>" + tip + ", beyond the axis</title></path>";
      } else {
        out += "<circle class=\"pt\" cx=\"" + N1(X(i)) + "\" cy=\"" + N1(Y(v)) +
               "\" r=\"2.2\"><title>" + tip + "</title></circle>";
      }
      out += link.empty() ? "\n" : "</a>\n";
    }
    out += "</g>\n";
  }
  // One label serves all series: it gives the value of a single outlier, or the count and the
  // highest of several.
  if (beyond > 0) {
    out += "<text class=\"overlabel\" x=\"" + N1(right) + "\" y=\"9\">" +
           (beyond == 1 ? ShortNumber(highest) + " " + layout.unitTip + ", beyond the axis"
                        : std::to_string(beyond) + " beyond the axis, up to " +
                              ShortNumber(highest) + " " + layout.unitTip) +
           "</text>\n";
  }
  out += "</svg>\n<figcaption>" + layout.caption + "</figcaption>\n</figure>\n";
  return out;
}

}  // namespace standin
