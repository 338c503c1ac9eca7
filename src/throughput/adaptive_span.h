// A step size that follows a stream's own rate. A stream's counter moves in
// steps (an upload read, a download wake-up): large steps cost fewer system
// calls per byte on a fast link, while on a slow one they make the samples
// lumpy. The step is aimed at about 10 ms of the stream's rate, judged by
// how long the previous step took, and doubles or halves between bounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace ploz {

class AdaptiveSpan {
 public:
  static constexpr auto kTarget = std::chrono::milliseconds(10);

  constexpr AdaptiveSpan(uint64_t min, uint64_t max, uint64_t start)
      : min_(min), max_(max), span_(start) {}

  // Called at each step; returns the size for it.
  uint64_t Next() {
    const auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{}) {
      const auto gap = now - last_;
      if (gap < kTarget / 2) span_ = std::min(span_ * 2, max_);
      if (gap > kTarget * 2) span_ = std::max(span_ / 2, min_);
    }
    last_ = now;
    return span_;
  }

 private:
  uint64_t min_, max_, span_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace ploz
