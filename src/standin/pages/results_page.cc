#include "standin/pages/results_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "standin/pages/chart.h"
#include "standin/pages/page_style.h"

namespace standin {
namespace {

// The service counts a megabit as 2^20 bits; people read "Mbit/s" as 10^6.
constexpr double kServiceMegabit = 1048576.0;

// The value of a member as plain text, whatever its JSON type.
std::string Text(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string PhaseName(std::string letter) {
  // The client writes the letter between blanks; the blanks may or may not
  // have survived the way here.
  letter.erase(std::remove(letter.begin(), letter.end(), ' '), letter.end());
  if (letter == "p") return "idle (preparing)";
  if (letter == "d") return "download";
  if (letter == "u") return "upload";
  if (letter == "e") return "ending";
  return "other";
}

std::string PhaseLetter(const nlohmann::json& phases, size_t i) {
  if (!phases.is_array() || i >= phases.size() || !phases[i].is_string()) return "";
  std::string s = phases[i].get<std::string>();
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

bool FiniteNumber(const nlohmann::json& v, double* out) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  if (!std::isfinite(d)) return false;
  *out = d;
  return true;
}

// chart_raw_down / chart_raw_up hold [rate, 0] pairs; a bare number is taken too.
std::vector<double> RateSamples(const nlohmann::json& doc, const char* name) {
  std::vector<double> out;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    double v = 0;
    const nlohmann::json& value = e.is_array() && !e.empty() ? e[0] : e;
    if (FiniteNumber(value, &v)) out.push_back(v);
  }
  return out;
}

// Values as posted (JSON text), comma-separated: numbers as figures,
// anything else (a hostile document) as escaped text that may wrap anywhere.
std::string ValueList(const std::vector<const nlohmann::json*>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    const char* tail = i + 1 < values.size() ? "," : "";
    if (i) out += " ";
    if (values[i]->is_number()) {
      out += Figure(values[i]->dump(), "", tail);
    } else {
      out += HtmlEscape(values[i]->dump()) + tail;
    }
  }
  return out;
}

// A count of bytes, grouped in thousands when it is one; anything else as posted.
std::string Bytes(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it != doc.end() && it->is_number()) {
    double d = it->get<double>();
    if (it->is_number_unsigned()) return Figure(GroupedDigits(it->get<uint64_t>()), "bytes");
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      return Figure(GroupedDigits(static_cast<uint64_t>(it->get<int64_t>())), "bytes");
    }
    // 2^64 itself is out of range.
    if (it->is_number_float() && d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) {
      return Figure(GroupedDigits(static_cast<uint64_t>(d)), "bytes");
    }
  }
  return HtmlEscape(Text(doc, name));
}

// A row of the details table; html is already escaped.
void Row(std::string* out, const std::string& label, const std::string& html) {
  *out += "<tr><th>" + HtmlEscape(label) + "</th><td>" + html + "</td></tr>\n";
}

// The client's smoothed rate at each sample, evenly spaced by sample.
std::string RateChart(const std::string& id, const std::string& what,
                      const std::vector<double>& samples) {
  ChartLayout layout;
  layout.id = id;
  layout.title = what + " rate, " + std::to_string(samples.size()) + " samples";
  layout.unit = "Mbit/s (2^20 bits) by sample";
  layout.unitTip = "Mbit/s";
  layout.empty = "no samples";
  if (!samples.empty()) {
    layout.xFirst = "1";
    layout.xLast = std::to_string(samples.size());
  }
  ChartSeries line{"rate", what, {}, {}};
  for (size_t i = 0; i < samples.size(); ++i) {
    line.values.push_back(samples[i]);
    layout.pointNames.push_back("sample " + std::to_string(i + 1));
  }
  layout.caption = what + " rate at each sample, smoothed by the client";
  return LineChart(layout, {line});
}

struct Phase {
  const char* key;  // CSS class and id part
  const char* label;
  const std::vector<double>* samples;
};

// One row per phase: every sample as a dot on a shared ms axis, the median as
// a solid bar and the 90th percentile as a dashed one. The axis covers every
// sample up to twice the bulk of them, so the bulk always has half the width
// or more before rounding; one further out that does not fit under the
// rounded top is drawn as a marker on the right edge, with its value, rather
// than squeezing every other dot against zero. The table beside the chart
// has every value.
std::string LatencyChart(const std::vector<Phase>& phases) {
  const double rowH = 40, top = 8, axisH = 30;
  const double height = top + rowH * static_cast<double>(phases.size()) + axisH;
  const double left = 70, right = kChartWidth - kChartRight, plotW = right - left;
  // Fitted to every sample drawn, and never below a phase's median, which
  // is what each row is read for.
  std::vector<double> all;
  double medians = 0;
  for (const auto& p : phases) {
    all.insert(all.end(), p.samples->begin(), p.samples->end());
    if (std::optional<LatencySpread> s = SpreadOf(*p.samples))
      medians = std::max(medians, s->median);
  }
  const FittedAxis axis = FitAxis(all, medians);
  const double xTop = axis.top;
  auto Beyond = [&](double v) { return axis.Beyond(v); };
  auto X = [&](double v) { return left + plotW * std::clamp(v / xTop, 0.0, 1.0); };

  std::string out =
      "<figure class=\"chart\">\n<svg id=\"chart-latency\" class=\"latency\" viewBox=\"0 0 " +
      NumberText(kChartWidth, 0) + " " + NumberText(height, 0) +
      "\" role=\"img\" aria-labelledby=\"chart-latency-title\">\n"
      "<title id=\"chart-latency-title\">Latency by test phase</title>\n";
  const double axisY = top + rowH * static_cast<double>(phases.size());
  for (double f : {0.0, 0.5, 1.0}) {
    double x = X(xTop * f);
    out += "<line class=\"grid\" x1=\"" + NumberText(x, 1) + "\" y1=\"" + NumberText(top, 1) +
           "\" x2=\"" + NumberText(x, 1) + "\" y2=\"" + NumberText(axisY, 1) + "\"/>";
    // The top label ends at its gridline: centred there, a long one such as
    // "0.05" or "25000" would run past the drawing's right edge.
    out += "<text class=\"xtick" + std::string(f == 1.0 ? " last" : "") + "\" x=\"" +
           NumberText(x, 1) + "\" y=\"" + NumberText(axisY + 12, 1) + "\">" + TickLabel(xTop * f) +
           "</text>\n";
  }
  out += "<text class=\"unit\" x=\"" + NumberText(left, 1) + "\" y=\"" + NumberText(height - 3, 1) +
         "\">ms; | median, ¦ 90th percentile</text>\n";
  for (size_t r = 0; r < phases.size(); ++r) {
    const Phase& p = phases[r];
    const double mid = top + rowH * (static_cast<double>(r) + 0.5);
    out += "<g class=\"phase\" id=\"phase-" + std::string(p.key) + "\">\n";
    out += "<text class=\"plabel\" x=\"4\" y=\"" + NumberText(mid + 4, 1) + "\">" + p.label +
           "</text>\n";
    std::optional<LatencySpread> s = SpreadOf(*p.samples);
    if (!s) {
      out += "<text class=\"none\" x=\"" + NumberText(left + 4, 1) + "\" y=\"" +
             NumberText(mid + 4, 1) + "\">no samples</text>\n</g>\n";
      continue;
    }
    // A small fixed vertical spread keeps equal latencies from hiding each other.
    size_t beyond = 0;
    for (size_t i = 0; i < p.samples->size(); ++i) {
      const double v = (*p.samples)[i];
      const double y = mid + (static_cast<double>(i % 5) - 2) * 3;
      if (Beyond(v)) {
        // A triangle on the edge, pointing past it.
        ++beyond;
        out += "<path class=\"lat " + std::string(p.key) + " over\" d=\"M" +
               NumberText(right - 1, 1) + "," + NumberText(y - 3.5, 1) +
               "l6,3.5l-6,3.5z\"><title>" + NumberText(v) + " ms, beyond the axis</title></path>\n";
        continue;
      }
      out += "<circle class=\"lat " + std::string(p.key) + "\" cx=\"" + NumberText(X(v), 1) +
             "\" cy=\"" + NumberText(y, 1) + "\" r=\"2.6\"><title>" + NumberText(v) +
             " ms</title></circle>\n";
    }
    if (beyond > 0) {
      out += "<text class=\"overlabel\" x=\"" + NumberText(right, 1) + "\" y=\"" +
             NumberText(mid - 13, 1) + "\">" +
             (beyond == 1 ? ShortNumber(s->max) + " ms, beyond the axis"
                          : std::to_string(beyond) + " beyond the axis, up to " +
                                ShortNumber(s->max) + " ms") +
             "</text>\n";
    }
    out += "<line class=\"median\" x1=\"" + NumberText(X(s->median), 1) + "\" y1=\"" +
           NumberText(mid - 13, 1) + "\" x2=\"" + NumberText(X(s->median), 1) + "\" y2=\"" +
           NumberText(mid + 13, 1) + "\"/>";
    // A percentile past the axis has no place on it; the figure below the
    // phase's name still gives it.
    if (!Beyond(s->p90)) {
      out += "<line class=\"p90\" x1=\"" + NumberText(X(s->p90), 1) + "\" y1=\"" +
             NumberText(mid - 13, 1) + "\" x2=\"" + NumberText(X(s->p90), 1) + "\" y2=\"" +
             NumberText(mid + 13, 1) + "\"/>";
    }
    out += "\n<text class=\"pstat\" x=\"4\" y=\"" + NumberText(mid + 16, 1) + "\">med " +
           ShortNumber(s->median) + " · p90 " + ShortNumber(s->p90) + "</text>\n</g>\n";
  }
  out +=
      "</svg>\n<figcaption>Latency to the nearest server, one dot per buffer-bloat sample, by "
      "what the test was doing</figcaption>\n</figure>\n";
  return out;
}

// "+23.5 ms" from the idle median to the loaded median, or why there is none.
std::string Increase(const std::optional<LatencySpread>& idle,
                     const std::optional<LatencySpread>& loaded) {
  if (!idle || !loaded) return "latency under load not measured";
  double d = loaded->median - idle->median;
  return Figure((d >= 0 ? "+" : "") + ShortNumber(d), "ms") + " latency under load (median " +
         Figure(ShortNumber(loaded->median), "ms", ",") + " idle " +
         Figure(ShortNumber(idle->median), "ms") + ")";
}

// "10.00 Mbit/s (10.49 million bit/s)": the service's figure as posted, and
// what it is in the 10^6 megabit. Posted text that is no number of a sane
// length stays text, free to wrap.
std::string Speed(const std::string& posted) {
  if (posted.empty()) return "not measured";
  char* end = nullptr;
  double v = std::strtod(posted.c_str(), &end);
  if (posted.size() > 32 || end == posted.c_str() || *end != '\0' || !std::isfinite(v)) {
    return "<span class=\"raw\">" + HtmlEscape(posted) + "</span>";
  }
  return Figure(posted, "Mbit/s") + " (" +
         Figure(NumberText(v * kServiceMegabit / 1e6), "million bit/s", ")");
}

std::string SampleTable(const std::vector<double>& v) {
  std::string joined;
  for (size_t i = 0; i < v.size(); ++i) {
    joined += (i ? " " : "") + Figure(NumberText(v[i]), "", i + 1 < v.size() ? "," : "");
  }
  return "<table class=\"samples\"><tr><th>Samples, Mbit/s (2^20 bits)</th></tr><tr><td>" +
         (v.empty() ? std::string("none") : joined) + "</td></tr></table>\n";
}

// The results page's own rules, after those every page shares.
const char* kStyle =
    ".summary td,.samples td,#latency-spread td{overflow-wrap:normal}\n"
    "#chart-down .line{stroke:#1f5fbf}#chart-down .pt{fill:#1f5fbf}\n"
    "#chart-up .line{stroke:#b3541e}#chart-up .pt{fill:#b3541e}\n"
    "svg .lat{fill-opacity:.55}\n"
    "svg .idle{fill:#2e7d32}svg .download{fill:#1f5fbf}svg .upload{fill:#b3541e}\n"
    "svg .median{stroke:#000;stroke-width:2}\n"
    "svg .p90{stroke:#000;stroke-width:1.2;stroke-dasharray:3 2}\n"
    "svg .pstat{font-size:9px;fill:#555}\n"
    "table.samples td,#latency-spread{font-size:.9rem}\n"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;font-size:.8rem}\n"
    // Five columns of latencies in the thousands still fit a small phone.
    "@media (max-width:24rem){#latency-spread{font-size:.75rem}"
    "#latency-spread th,#latency-spread td{padding:.2rem .25rem}}\n";

}  // namespace

std::optional<LatencySpread> SpreadOf(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  LatencySpread s;
  s.count = samples.size();
  size_t n = samples.size();
  s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(n)));
  s.p90 = samples[std::max<size_t>(rank, 1) - 1];
  s.max = samples.back();
  return s;
}

PageSamples ReadPageSamples(const nlohmann::json& doc) {
  PageSamples s;
  s.down = RateSamples(doc, "chart_raw_down");
  s.up = RateSamples(doc, "chart_raw_up");
  auto pings = doc.find("link_stress");
  if (pings == doc.end() || !pings->is_array()) return s;
  auto phasesIt = doc.find("link_stress_doing");
  const nlohmann::json& phases = phasesIt == doc.end() ? nlohmann::json() : *phasesIt;
  for (size_t i = 0; i < pings->size(); ++i) {
    double v = 0;
    if (!FiniteNumber((*pings)[i], &v)) continue;
    s.all.push_back(v);
    std::string letter = PhaseLetter(phases, i);
    if (letter == "p") s.idle.push_back(v);
    if (letter == "d") s.download.push_back(v);
    if (letter == "u") s.upload.push_back(v);
  }
  return s;
}

std::string RenderResultsPage(const StoredResult& r, const nlohmann::json& doc,
                              const std::string& selfUrl) {
  const PageSamples samples = ReadPageSamples(doc);
  const auto idle = SpreadOf(samples.idle);
  const auto download = SpreadOf(samples.download);
  const auto upload = SpreadOf(samples.upload);
  const auto all = SpreadOf(samples.all);

  std::string out =
      PageStart("Speed test result " + HtmlEscape(r.id), kStyle) + "<h1>Speed test result</h1>\n";

  out += "<table class=\"summary stack\">\n";
  out += "<tr><th>Download</th><td id=\"speed-down\">" + Speed(Text(doc, "best_speed_down")) +
         "</td><td id=\"load-down\">" + Increase(idle, download) + "</td></tr>\n";
  out += "<tr><th>Upload</th><td id=\"speed-up\">" + Speed(Text(doc, "best_speed_up")) +
         "</td><td id=\"load-up\">" + Increase(idle, upload) + "</td></tr>\n";
  out += "<tr><th>Latency</th><td id=\"latency-idle\">" +
         (idle ? "idle " + Figure(ShortNumber(idle->median), "ms") + " (median of " +
                     Figure(std::to_string(idle->count), "samples") + ")"
               : std::string("idle not measured (no idle samples)")) +
         "</td><td id=\"latency-max\">" +
         (all ? "highest " + Figure(ShortNumber(all->max), "ms") + " (of " +
                    Figure(std::to_string(all->count), "samples") + ")"
              : std::string("highest not measured (no samples)")) +
         "</td></tr>\n";
  out += "</table>\n";
  out +=
      "<p class=\"note\">Speeds are in the service's megabit of 2^20 = 1,048,576 bits; the "
      "figure in brackets is the same speed in millions (10^6) of bits per second.</p>\n";

  // Each chart is followed by the numbers it draws, so a browser without SVG
  // (a terminal) loses nothing.
  out += "<div class=\"charts\">\n<section>\n<h2>Download</h2>\n" +
         RateChart("chart-down", "Download", samples.down) + SampleTable(samples.down) +
         "</section>\n<section>\n<h2>Upload</h2>\n" + RateChart("chart-up", "Upload", samples.up) +
         SampleTable(samples.up) + "</section>\n";

  out += "<section class=\"wide\">\n<h2>Latency under load</h2>\n<div>\n" +
         LatencyChart({{"idle", "idle", &samples.idle},
                       {"download", "download", &samples.download},
                       {"upload", "upload", &samples.upload}}) +
         "</div>\n<div>\n";
  // Short headings: five columns have to fit a phone.
  out +=
      "<table id=\"latency-spread\">\n<caption>Latency in ms; n samples, median, 90th "
      "percentile, highest</caption>\n<tr><th>phase</th><th>n</th><th>median</th><th>p90</th>"
      "<th>max</th></tr>\n";
  for (const auto& [name, spread] :
       {std::pair{"idle", idle}, std::pair{"download", download}, std::pair{"upload", upload}}) {
    out += std::string("<tr><th>") + name + "</th>";
    if (spread) {
      out += "<td>" + Figure(std::to_string(spread->count)) + "</td><td>" +
             Figure(ShortNumber(spread->median)) + "</td><td>" + Figure(ShortNumber(spread->p90)) +
             "</td><td>" + Figure(ShortNumber(spread->max)) + "</td></tr>\n";
    } else {
      out += "<td>0</td><td></td><td></td><td></td></tr>\n";
    }
  }
  out += "</table>\n";

  // Every sample as posted, in the order of the phases it was taken in.
  auto pings = doc.find("link_stress");
  auto phases = doc.find("link_stress_doing");
  std::vector<std::string> order;
  std::map<std::string, std::vector<const nlohmann::json*>> byPhase;
  if (pings != doc.end() && pings->is_array()) {
    for (size_t i = 0; i < pings->size(); ++i) {
      std::string letter;
      if (phases != doc.end() && phases->is_array() && i < phases->size() &&
          (*phases)[i].is_string()) {
        letter = (*phases)[i].get<std::string>();
      }
      std::string name = PhaseName(letter);
      if (!byPhase.count(name)) order.push_back(name);
      byPhase[name].push_back(&(*pings)[i]);
    }
  }
  if (order.empty()) {
    out += "<p>No samples.</p>\n";
  } else {
    out += "<table>\n";
    for (const auto& name : order) {
      Row(&out, name + " (ms)", ValueList(byPhase[name]));
    }
    out += "</table>\n";
  }
  out += "</div>\n</section>\n</div>\n";

  // The details after the pictures: they are for a second look.
  out += "<h2>Details</h2>\n<table class=\"stack\">\n";
  Row(&out, "Stored", Figure(r.created));
  Row(&out, "Download streams", HtmlEscape(Text(doc, "streams_down")));
  Row(&out, "Upload streams", HtmlEscape(Text(doc, "streams_up")));
  Row(&out, "Bytes down", Bytes(doc, "total_bytes_down"));
  Row(&out, "Bytes up", Bytes(doc, "total_bytes_up"));
  Row(&out, "User agent",
      HtmlEscape(doc.contains("info") && doc["info"].is_object() ? Text(doc["info"], "userAgent")
                                                                 : ""));
  Row(&out, "Comment", HtmlEscape(r.annotation));
  out += "</table>\n";

  // The servers the client probed while choosing, as it reported them.
  auto rids = doc.find("ping_servers_rids");
  auto locations = doc.find("ping_servers_locations");
  auto chart = doc.find("ping_chart_ms");
  auto at = [&doc](const nlohmann::json::const_iterator& it, size_t i) -> const nlohmann::json* {
    if (it == doc.end() || !it->is_array() || i >= it->size()) return nullptr;
    return &(*it)[i];
  };
  size_t servers = 0;
  for (const auto& it : {rids, locations, chart}) {
    if (it != doc.end() && it->is_array()) servers = std::max(servers, it->size());
  }
  if (servers > 0) {
    out +=
        "<h2>Servers probed</h2>\n<table id=\"servers\">\n<tr><th>Server</th><th>Location</th>"
        "<th>Latency samples (ms)</th></tr>\n";
    for (size_t i = 0; i < servers; ++i) {
      auto text = [](const nlohmann::json* v) {
        return !v ? std::string() : v->is_string() ? v->get<std::string>() : v->dump();
      };
      std::string ms;
      if (const nlohmann::json* row = at(chart, i); row && row->is_array()) {
        std::vector<const nlohmann::json*> values;
        for (const auto& v : *row) values.push_back(&v);
        ms = ValueList(values);
      } else {
        ms = HtmlEscape(text(row));
      }
      out += "<tr><td>" + HtmlEscape(text(at(rids, i))) + "</td><td>" +
             HtmlEscape(text(at(locations, i))) + "</td><td>" + ms + "</td></tr>\n";
    }
    out += "</table>\n";
  }

  out += "<h2>Test log</h2>\n<pre>\n";
  auto log = doc.find("log");
  if (log != doc.end() && log->is_array()) {
    for (const auto& e : *log)
      out += HtmlEscape(e.is_string() ? e.get<std::string>() : e.dump()) + "\n";
  }
  out += "</pre>\n<p><a href=\"" + HtmlEscape(selfUrl) +
         ".json\">Result document (JSON)</a> | <a href=\"" + HtmlEscape(selfUrl) +
         "/envelope\">Envelope as posted</a></p>\n</body></html>\n";
  return out;
}

}  // namespace standin
