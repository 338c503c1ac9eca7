/*
 * Turns one agent's stored results into a whole HTML page: a summary table, four sections that
 * each pair a chart with a table, and links to the same data as JSON and CSV. RenderAgentPage
 * writes the frame and calls History for each section, passing measures that pick one figure out
 * of a result. History walks the results oldest first for LineChart and in their given order,
 * newest first, for the table. LineChart writes its strings into the markup as they are, so text
 * from the store is escaped here first.
 */
#include "standin/pages/agent_page.h"

#include <algorithm>
#include <functional>

#include "standin/pages/chart.h"
#include "standin/pages/page_style.h"
#include "standin/pages/page_text.h"

namespace standin {
namespace {

// The rate, idle and under classes are the keys of the measures in RenderAgentPage, and LineChart
// puts them on each series' group; a key renamed there must be renamed here too, or its line and
// points lose their colour.
const char* kStyle =
    ".on{color:#1e6b22;font-weight:600}.off{color:#8a1c1c}\n"
    ".how{color:#555;font-size:.85rem}\n"
    ".summary td{overflow-wrap:normal}\n"
    "svg .xfirst{text-anchor:start}\n"
    "svg .pt{fill-opacity:.8}\n"
    ".rate-down .line{stroke:#1f5fbf}.rate-down .pt{fill:#1f5fbf}\n"
    ".rate-up .line{stroke:#b3541e}.rate-up .pt{fill:#b3541e}\n"
    ".idle .line{stroke:#2e7d32}.idle .pt{fill:#2e7d32}\n"
    ".under-download .line{stroke:#1f5fbf}.under-download .pt{fill:#1f5fbf}\n"
    ".under-upload .line{stroke:#b3541e;stroke-dasharray:4 2}.under-upload .pt{fill:#b3541e}\n"
    ".key{display:inline-block;width:.7em;height:.7em;border-radius:50%;margin:0 .2em}\n"
    ".key.under-download{background:#1f5fbf}.key.under-upload{background:#b3541e}\n"
    // Up to 500 rows per table: each scrolls in a box of its own under
    // its chart instead of making the page endless.
    ".history{max-height:18rem;overflow-y:auto;margin:.4rem 0 1.2rem}\n"
    ".history table{margin:0;width:100%;font-size:.9rem}\n"
    ".history td{overflow-wrap:normal}\n";

// The time of a result in the few characters an axis label has room for:
// to the minute, or the second.
std::string AxisTime(const std::string& created, bool seconds) {
  // 2027-01-02T12:00:00Z becomes 2027-01-02 12:00, or 2027-01-02 12:00:00 with seconds.
  if (created.size() == 20 && created[10] == 'T') {
    return HtmlEscape(created.substr(0, 10) + " " + created.substr(11, seconds ? 8 : 5));
  }
  // Any other form is shown as it stands, cut to 20 bytes. The cut comes before the escaping, so
  // it cannot split an entity.
  return HtmlEscape(created.substr(0, 20));
}

// key, label and column go into the markup unescaped, so they must be fixed words fit for HTML.
// value gives nullopt for a figure the result lacks, which leaves a gap in the chart and a cell
// that says so in the table.
struct Measure {
  const char* key;
  const char* label;
  const char* column;  // the table's heading of its numbers, with the unit after it
  std::function<std::optional<double>(const ResultFigures&)> value;
};

// 10485760 bits per second give 10.0; a missing rate stays missing instead of turning into 0.
std::optional<double> Mbit(const std::optional<int64_t>& bps) {
  if (!bps) return std::nullopt;
  return static_cast<double>(*bps) / 1048576.0;
}

// A history chart of one or more measures and the table of their numbers.
std::string History(const AgentHistory& h, const std::string& id, const std::string& heading,
                    const std::string& unit, const std::string& unitTip,
                    const std::vector<Measure>& measures, int decimals) {
  // Oldest first, left to right.
  std::vector<const AgentResult*> order;
  // These point into h.results, which stays unchanged for the whole call.
  for (auto it = h.results.rbegin(); it != h.results.rend(); ++it) order.push_back(&*it);

  ChartLayout layout;
  layout.id = "history-" + id;
  layout.title = heading + ", " + std::to_string(order.size()) + " results";
  layout.unit = unit + " over time";
  layout.unitTip = unitTip;
  layout.fitBulk = true;
  layout.empty = order.empty() ? "no results" : "not measured in these results";
  if (!order.empty()) {
    layout.xFirst = AxisTime(order.front()->stored.created, false);
    if (order.size() > 1) {
      layout.xLast = AxisTime(order.back()->stored.created, false);
      // Results within one minute: the minutes alone would read the same.
      if (layout.xLast == layout.xFirst) {
        layout.xFirst = AxisTime(order.front()->stored.created, true);
        layout.xLast = AxisTime(order.back()->stored.created, true);
      }
    }
  }
  // Across by time when every result has one and they differ; else evenly.
  int64_t first = 0, last = 0;
  bool timed = !order.empty();
  for (const AgentResult* r : order) {
    if (!r->at) timed = false;
  }
  if (timed) {
    first = *order.front()->at;
    last = *order.back()->at;
    // The order of the list need not be the order of the times, so the true ends are searched for;
    // this keeps every position within 0 to 1.
    for (const AgentResult* r : order) {
      first = std::min(first, *r->at);
      last = std::max(last, *r->at);
    }
    // Equal times leave layout.x empty, which avoids a division by zero and makes LineChart space
    // the points evenly. Otherwise results at 20:00 and at 04:00 and 12:00 the next day lie at 0,
    // 0.5 and 1.
    if (last > first) {
      for (const AgentResult* r : order) {
        layout.x.push_back(static_cast<double>(*r->at - first) / static_cast<double>(last - first));
      }
    }
  }
  std::vector<ChartSeries> series;
  series.reserve(measures.size());
  for (const Measure& m : measures) series.push_back({m.key, m.label, {}, {}});
  // Names, values and links are matched by position, so every result adds one of each to every
  // series, a missing value included.
  for (const AgentResult* r : order) {
    layout.pointNames.push_back(HtmlEscape(r->stored.created));
    for (size_t i = 0; i < measures.size(); ++i) {
      series[i].values.push_back(measures[i].value(r->stored.figures));
      series[i].links.push_back(ResultPath(r->stored.id));
    }
  }
  std::string caption = heading + " of each result";
  // A single line needs no legend, as the heading already names it.
  if (measures.size() > 1) {
    caption += ":";
    for (const Measure& m : measures) {
      caption += std::string(" <span class=\"key ") + m.key + "\"></span>" + m.label;
    }
  }
  layout.caption = caption + "; a point opens its result";

  std::string out = "<section>\n<h2>" + heading + "</h2>\n" + LineChart(layout, series);
  out += "<div class=\"history\"><table id=\"table-" + id + "\">\n<tr><th>Result, UTC</th>";
  for (const Measure& m : measures) {
    // The unit follows directly, so a column of "download, " reads "download, ms" and an empty one
    // just "Mbit/s".
    out += "<th>" + std::string(m.column) + unitTip + "</th>";
  }
  out += "</tr>\n";
  for (const AgentResult& r : h.results) {
    out += "<tr><td><a href=\"" + ResultPath(r.stored.id) + "\">" +
           TimeFigure(r.stored.created, false) + "</a></td>";
    for (const Measure& m : measures) {
      std::optional<double> v = m.value(r.stored.figures);
      out +=
          "<td>" + (v ? Figure(NumberText(*v, decimals)) : std::string("not measured")) + "</td>";
    }
    out += "</tr>\n";
  }
  if (h.results.empty()) {
    // One column more than there are measures, for the time.
    out += "<tr><td colspan=\"" + std::to_string(measures.size() + 1) + "\">no results</td></tr>\n";
  }
  out += "</table></div>\n</section>\n";
  return out;
}

void Row(std::string* out, const char* label, const std::string& html) {
  *out += std::string("<tr><th>") + label + "</th><td>" + html + "</td></tr>\n";
}

}  // namespace

std::string RenderAgentPage(const AgentHistory& h) {
  const FleetAgent& a = h.agent;
  const std::string name = HtmlEscape(a.machine);
  std::string out = PageStart("Agent " + name, kStyle);
  out += "<nav><a href=\"/speedtest/fleet\">Fleet</a></nav>\n<h1>Agent " + name + "</h1>\n";
  out += "<table class=\"summary stack\">\n";
  Row(&out, "State", StateHtml(a));
  Row(&out, "Address", AddressHtml(a));
  Row(&out, "Last seen", LastSeenHtml(a));
  Row(&out, "Schedule", ScheduleHtml(a));
  const std::string count = std::to_string(h.results.size());
  Row(&out, "Results",
      h.more ? "the newest " + Figure(count, "results") +
                   " are shown; older ones are in the results API"
             : Figure(count, h.results.size() == 1 ? "result" : "results"));
  out += "</table>\n";

  out += "<div class=\"charts\">\n";
  out += History(
      h, "down", "Download", "Mbit/s (2^20 bits)", "Mbit/s",
      {{"rate-down", "download", "", [](const ResultFigures& f) { return Mbit(f.downloadBps); }}},
      2);
  out += History(
      h, "up", "Upload", "Mbit/s (2^20 bits)", "Mbit/s",
      {{"rate-up", "upload", "", [](const ResultFigures& f) { return Mbit(f.uploadBps); }}}, 2);
  out += History(h, "idle", "Idle latency", "ms, median of each result", "ms",
                 {{"idle", "idle", "", [](const ResultFigures& f) { return f.idleLatencyMs; }}}, 1);
  out += History(h, "loaded", "Latency under load", "ms, median of each result", "ms",
                 {{"under-download", "under download", "download, ",
                   [](const ResultFigures& f) { return f.downloadLatencyMs; }},
                  {"under-upload", "under upload", "upload, ",
                   [](const ResultFigures& f) { return f.uploadLatencyMs; }}},
                 1);
  out += "</div>\n";
  // The name is encoded from its raw form for the query, and the finished address is then escaped
  // for the attribute, which writes each & as an entity. Starting from the escaped name would put
  // entities into the query and ask for another machine.
  const std::string api = "/speedtest/api/results?machine=" + PercentEncoded(a.machine);
  out +=
      "<p class=\"note\">Speeds are in the service's megabit of 2^20 = 1,048,576 bits, as the "
      "client shows them; latencies are the medians of each result's samples. A chart's axis "
      "fits the bulk of its values: one far beyond it is marked on the top edge with its "
      "value.</p>\n<p class=\"note\">The results as data: <a href=\"" +
      HtmlEscape(api + "&limit=1000") + "\">JSON</a> | <a href=\"" +
      HtmlEscape(api + "&limit=1000&format=csv") + "\">CSV</a></p>\n</body></html>\n";
  return out;
}

}  // namespace standin
