// Number and text forms shared by results, logs and the control connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ploz {

// A decimal integer: an optional sign and digits only, within 64 bits.
// Nothing for anything else (blanks included).
std::optional<int64_t> ParseIntegerText(std::string_view text);

// Rounds away from the usual rule: values >= 0.5 go up (ceil), all others
// down (floor), at prec decimals. round(1.1, 2) == 1.11 by design.
double round(double val, int prec);

// Shortest plain decimal that reads back as data; never an exponent.
// NaN gives "NaN", infinities "+Inf" / "-Inf".
std::string FloattoString(double data);

// Fixed-point with exactly `round` decimals, ties to even on the binary value.
std::string FloattoStringRound(double data, int round);

// Removes every Unicode White_Space character from UTF-8 text.
std::string SpaceMap(std::string_view str);

// Decodes the UTF-8 sequence at s[i] into *cp and returns its length, or 0
// when the bytes there are not valid UTF-8.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// True for every code point with the Unicode White_Space property.
bool IsWhiteSpace(char32_t c);

// True when the text's first character is white space.
bool StartsWithWhiteSpace(std::string_view str);

// Writes text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

}  // namespace ploz
