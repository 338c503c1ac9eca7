#include "base/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace ploz {

std::optional<int64_t> ParseIntegerText(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double round(double val, int prec) {
  double pow = std::pow(10.0, prec);
  // The test is on the value, not its fraction: this is the service's
  // long-standing rounding, and results are compared against it.
  double scaled = val >= 0.5 ? std::ceil(val * pow) : std::floor(val * pow);
  return scaled / pow;
}

namespace {

std::string NonFinite(double data) {
  if (std::isnan(data)) return "NaN";
  return data > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string FloattoString(double data) {
  if (!std::isfinite(data)) return NonFinite(data);
  // The shortest round-trip digits come from to_chars in scientific form;
  // they are then laid out again in plain notation.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, data, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int ndigits = static_cast<int>(digits.size());
  if (exp >= ndigits - 1) {
    out += digits;
    out.append(exp - (ndigits - 1), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  } else {
    out += "0.";
    out.append(-exp - 1, '0');
    out += digits;
  }
  return out;
}

std::string FloattoStringRound(double data, int round) {
  if (!std::isfinite(data)) return NonFinite(data);
  if (round < 0) return FloattoString(data);
  // printf converts the exact binary value, ties to even.
  // No double has more than 1074 significant decimals; past that the text
  // only gains zeros, added by hand so the buffer stays bounded.
  int prec = std::min(round, 1100);
  char buf[1500];
  int n = std::snprintf(buf, sizeof buf, "%.*f", prec, data);
  std::string out(buf, n);
  out.append(round - prec, '0');
  return out;
}

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto cont = [&](size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  unsigned char b0 = s[i];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  char32_t value, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (!cont(i + k)) return 0;
    value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string SpaceMap(std::string_view str) {
  std::string out;
  out.reserve(str.size());
  for (size_t i = 0; i < str.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(str, i, &cp);
    if (len == 0) {
      // A stray byte is no white space; dropping or replacing it would alter
      // text the caller did not ask to change.
      out += str[i++];
      continue;
    }
    if (!IsWhiteSpace(cp)) out.append(str.substr(i, len));
    i += len;
  }
  return out;
}

bool StartsWithWhiteSpace(std::string_view str) {
  char32_t cp;
  return !str.empty() && DecodeUtf8(str, 0, &cp) > 0 && IsWhiteSpace(cp);
}

std::string JsonQuote(std::string_view text) {
  // Invalid UTF-8 must not abort an upload: replace it instead of throwing.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ploz
