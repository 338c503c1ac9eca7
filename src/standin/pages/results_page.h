// The HTML page of one stored result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/pages/page_text.h"
#include "standin/store/store.h"

namespace standin {

// The spread of one group of latency samples, in milliseconds.
struct LatencySpread {
  size_t count = 0;
  double median = 0;
  double p90 = 0;  // nearest rank: the smallest sample with 90% of them at or below it
  double max = 0;
};

// Nothing for an empty group.
std::optional<LatencySpread> SpreadOf(std::vector<double> samples);

// What the page draws, read from a result document that may hold anything:
// members of the wrong type and entries that are not finite numbers are left
// out rather than drawn as zero.
struct PageSamples {
  std::vector<double> down;  // the client's smoothed rate per sample, 2^20 bits/s
  std::vector<double> up;
  std::vector<double> idle;  // buffer-bloat latencies by phase, ms
  std::vector<double> download;
  std::vector<double> upload;
  std::vector<double> all;  // every buffer-bloat latency, whatever its phase
};

PageSamples ReadPageSamples(const nlohmann::json& document);

// Summary with the speeds (both megabit sizes) and the latency measured under
// each load, the rate charts and the latency-by-phase chart as inline SVG,
// the tables of the numbers behind them, the servers probed, the comment and
// the test log. Every text from the document or the envelope is escaped; the
// page loads nothing else.
std::string RenderResultsPage(const StoredResult& r, const nlohmann::json& document,
                              const std::string& selfUrl);

}  // namespace standin
