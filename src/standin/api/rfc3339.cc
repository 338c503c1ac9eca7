/*
 * Converts between RFC 3339 text and whole seconds since 1970. The parser moves one position
 * through the text with Digits and Take, checks the ranges, and then adds up days, time of day and
 * offset. Writing goes through the C library and always gives the "Z" form.
 */
#include "standin/api/rfc3339.h"

#include <ctime>

namespace standin {
namespace {

// Reads n digits at *p; false unless all are digits.
bool Digits(std::string_view s, size_t* p, int n, int* out) {
  // On failure neither *p nor *out changes. The callers ask for at most four digits, so v stays
  // within 9999.
  if (*p + static_cast<size_t>(n) > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[*p + static_cast<size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *p += static_cast<size_t>(n);
  *out = v;
  return true;
}

// The position moves only on a match, so a caller can try 'T' and then 't' at the same place.
bool Take(std::string_view s, size_t* p, char c) {
  if (*p >= s.size() || s[*p] != c) return false;
  ++*p;
  return true;
}

bool Leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, or the table is read out of bounds; the parser tests the month first.
int DaysIn(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int y, int m, int d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first: January of year 0 has y
  // -1 and falls in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> ParseRfc3339(std::string_view s) {
  size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!Digits(s, &p, 4, &y) || !Take(s, &p, '-') || !Digits(s, &p, 2, &mo) || !Take(s, &p, '-') ||
      !Digits(s, &p, 2, &d)) {
    return std::nullopt;
  }
  if (!Take(s, &p, 'T') && !Take(s, &p, 't')) return std::nullopt;
  if (!Digits(s, &p, 2, &h) || !Take(s, &p, ':') || !Digits(s, &p, 2, &mi) || !Take(s, &p, ':') ||
      !Digits(s, &p, 2, &sec)) {
    return std::nullopt;
  }
  // A leap second (60) is a valid time; it counts as the next second.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  bool fraction = false;
  if (Take(s, &p, '.')) {
    size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Only a digit other than 0 rounds up, so ".000" adds nothing.
      fraction |= s[p] != '0';
      ++p;
    }
    if (p == start || p - start > 9) return std::nullopt;
  }
  int offset = 0;
  if (Take(s, &p, 'Z') || Take(s, &p, 'z')) {
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p++] == '+' ? 1 : -1;
    int oh, om;
    if (!Digits(s, &p, 2, &oh) || !Take(s, &p, ':') || !Digits(s, &p, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted later: 21:30 at +01:00 is 20:30 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset + (fraction ? 1 : 0);
}

std::string UtcText(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace standin
