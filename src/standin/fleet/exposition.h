// The Prometheus text exposition format, written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

using MetricLabels = std::vector<std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  // Starts a family: its HELP and TYPE lines. Samples of it follow.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const MetricLabels& labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A label value as the format quotes it: backslash, double quote and line
// feed escaped, and bytes that are not UTF-8 replaced by U+FFFD, which a
// scraper would otherwise refuse the whole page for.
std::string LabelValue(std::string_view value);

}  // namespace standin
