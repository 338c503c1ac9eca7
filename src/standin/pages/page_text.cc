#include "standin/pages/page_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log_escape.h"
#include "base/markup_escape.h"

namespace standin {

std::string HtmlEscape(std::string_view text) {
  return ploz::MarkupEscape(ploz::ReplaceInvalidUtf8(text));
}

std::string GroupedDigits(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string NumberText(double v, int decimals) {
  char buf[64];
  if (!std::isfinite(v)) return "?";
  if (std::fabs(v) >= 1e12) {
    std::snprintf(buf, sizeof buf, "%.4g", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  }
  return buf;
}

namespace {

// Trailing zeros of a fraction, and a point left bare, dropped.
std::string Trimmed(std::string s) {
  if (s.find('.') != std::string::npos && s.find('e') == std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

std::string ShortNumber(double v) {
  return Trimmed(NumberText(v, 2));
}

std::string TickLabel(double v) {
  if (!(v > 0) || v >= 1e12) return ShortNumber(v);
  const int decimals = std::clamp(2 - static_cast<int>(std::floor(std::log10(v))), 0, 9);
  return Trimmed(NumberText(v, decimals));
}

std::string Figure(std::string_view number, std::string_view unit, std::string_view tail) {
  std::string out = "<span class=\"num\">" + HtmlEscape(number);
  if (!unit.empty()) {
    out += "&nbsp;";
    for (char c : unit) out += c == ' ' ? std::string("&nbsp;") : std::string(1, c);
  }
  return out + std::string(tail) + "</span>";
}

std::string TimeFigure(std::string_view t, bool zone) {
  // Only the store's own form is rewritten; it is what the store writes.
  const bool own = t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
                   t[16] == ':' && t[19] == 'Z';
  if (!own) return Figure(t);
  // The day and the time each stay whole; a narrow column may put the
  // time under the day.
  return Figure(t.substr(0, 10)) + " " + Figure(t.substr(11, 8), zone ? "UTC" : "");
}

}  // namespace standin
