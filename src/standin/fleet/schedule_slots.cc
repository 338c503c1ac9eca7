#include "standin/fleet/schedule_slots.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace standin {
namespace {

// Digits only: from_chars alone would take a leading minus sign.
std::optional<int64_t> WholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

ploz::ErrorOr<int64_t> ParseIntervalSeconds(std::string_view text) {
  std::optional<int64_t> n = WholeNumber(text);
  if (!n || *n < kShortestIntervalSeconds || *n > kLongestIntervalSeconds) {
    return ploz::Error("SECONDS must be a whole number from " +
                       std::to_string(kShortestIntervalSeconds) + " to " +
                       std::to_string(kLongestIntervalSeconds) + ": " + std::string(text));
  }
  return *n;
}

ploz::ErrorOr<double> ParseSlip(std::string_view text) {
  double v = 0;
  // Plain decimals only: no sign, exponent, "inf" or "nan".
  const bool plain = !text.empty() && text.size() <= 32 &&
                     std::all_of(text.begin(), text.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  auto [end, ec] =
      plain ? std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed)
            : std::from_chars_result{text.data(), std::errc::invalid_argument};
  if (!plain || ec != std::errc() || end != text.data() + text.size() || !(v > 0) || v > 1) {
    return ploz::Error("FRACTION must be a number greater than 0 and at most 1: " +
                       std::string(text));
  }
  return v;
}

ploz::ErrorOr<int64_t> ParseTimeScale(std::optional<std::string_view> text) {
  if (!text) return int64_t{1};
  std::optional<int64_t> n = WholeNumber(*text);
  if (!n || *n < 1 || *n > kLargestTimeScale) {
    return ploz::Error("PLOZ_STANDIN_TIME_SCALE must be a whole number from 1 to " +
                       std::to_string(kLargestTimeScale) + ": " + std::string(*text));
  }
  return *n;
}

Slot SlotAt(int64_t atMs, int64_t intervalMs) {
  int64_t k = atMs / intervalMs;
  if (atMs % intervalMs < 0) --k;  // floor, also before 1970
  return {k * intervalMs, (k + 1) * intervalMs};
}

std::optional<int64_t> StartInSlot(const Slot& slot, double slip, int64_t earliestMs, double draw) {
  const int64_t windowEnd =
      slot.start +
      std::max<int64_t>(1, std::llround(slip * static_cast<double>(slot.end - slot.start)));
  const int64_t from = std::max(slot.start, earliestMs);
  if (from >= windowEnd) return std::nullopt;
  const int64_t span = windowEnd - from;
  const int64_t at =
      from + static_cast<int64_t>(std::clamp(draw, 0.0, 1.0) * static_cast<double>(span));
  return std::min(at, windowEnd - 1);
}

}  // namespace standin
