/*
 * Turns a posted result document into typed figures and finds which of the configured servers it
 * used. Each figure is read on its own, so one bad member leaves the others intact. Speeds and
 * byte counts come straight from the document's members, while the latencies are medians of the
 * samples that ReadPageSamples collects.
 */
#include "standin/api/result_figures.h"

#include <charconv>
#include <cmath>
#include <string>

#include "standin/pages/results_page.h"

namespace standin {
namespace {

// The service's megabit, in which the client posts its speeds.
constexpr double kServiceMegabit = 1048576.0;
// Past this a figure is no measurement (about 9 Pbit/s, or 9 PB moved).
constexpr double kMostBits = 9.0e15;

// A speed member: a decimal text ("10.00") or a number, in 2^20 bits/s.
std::optional<int64_t> Speed(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  double mbit = 0;
  if (it->is_number()) {
    mbit = it->get<double>();
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // from_chars skips no blanks and takes no plus sign, and the check on end refuses trailing
    // text, so "10.00 " gives nothing. It does accept "inf" and "nan", which the finite check
    // below stops.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mbit);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const double bps = mbit * kServiceMegabit;
  // The range is checked before rounding because llround has no defined result for values outside
  // its type. "10.00" becomes 10 * 1048576 = 10485760.
  if (!std::isfinite(bps) || bps < 0 || bps > kMostBits) return std::nullopt;
  return static_cast<int64_t>(std::llround(bps));
}

std::optional<int64_t> Count(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  // is_number_integer holds for signed and unsigned values alike. The unsigned ones are bounded
  // before the cast, as the largest would not fit an int64_t. A float such as 5.0 is refused
  // above.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(kMostBits)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

std::optional<double> Median(const std::vector<double>& samples) {
  std::optional<LatencySpread> s = SpreadOf(samples);
  if (!s) return std::nullopt;
  return s->median;
}

}  // namespace

ResultFigures ReadResultFigures(const nlohmann::json& doc) {
  ResultFigures f;
  if (!doc.is_object()) return f;
  f.downloadBps = Speed(doc, "best_speed_down");
  f.uploadBps = Speed(doc, "best_speed_up");
  const PageSamples samples = ReadPageSamples(doc);
  f.idleLatencyMs = Median(samples.idle);
  f.downloadLatencyMs = Median(samples.download);
  f.uploadLatencyMs = Median(samples.upload);
  f.bytesDown = Count(doc, "total_bytes_down");
  f.bytesUp = Count(doc, "total_bytes_up");
  return f;
}

std::optional<int64_t> UsedServer(const nlohmann::json& doc,
                                  const std::vector<TestServerSpec>& servers) {
  if (!doc.is_object()) return std::nullopt;
  auto rids = doc.find("ping_servers_rids");
  if (rids == doc.end() || !rids->is_array() || rids->empty() || !(*rids)[0].is_string()) {
    return std::nullopt;
  }
  const std::string& rid = (*rids)[0].get_ref<const std::string&>();
  for (const TestServerSpec& s : servers) {
    // Ids are compared as text, so "7" finds server 7 but "07" does not.
    if (std::to_string(s.id) == rid) return s.id;
  }
  return std::nullopt;
}

}  // namespace standin
