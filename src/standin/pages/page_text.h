// The text of the stand-in's pages: escaping of what came from outside and
// the pages' own figures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace standin {

// Outside text made safe for HTML: the five characters that could end an
// element or an attribute escaped, and bytes that are not well-formed
// UTF-8 (a machine name may hold any) replaced by U+FFFD.
std::string HtmlEscape(std::string_view text);

// "1,234,567": digits grouped in thousands, as people read a count of bytes.
std::string GroupedDigits(uint64_t n);

// Our own numbers: the only text placed unescaped into a page. Very large
// values (a hostile document) switch to exponent form rather than hundreds
// of digits; what is not finite is "?".
std::string NumberText(double v, int decimals = 2);
// "12.50" -> "12.5", "13.00" -> "13": axis labels and latencies read better short.
std::string ShortNumber(double v);
// An axis label: round steps such as 0.025 or 0.0125 need more than the two
// decimals of a latency, or half of a 0.05 axis would read "0.03".
std::string TickLabel(double v);

// A figure with its unit as one unbreakable piece: a narrow screen wraps
// between figures, never inside one ("57426.4" on one line, "3 Mbit/s" on
// the next). tail is punctuation that belongs to the figure, such as the
// comma of a list, so that it cannot start a line either.
std::string Figure(std::string_view number, std::string_view unit = "", std::string_view tail = "");

// A stored time ("2027-01-02T20:30:00Z") as people read it: "2027-01-02
// 20:30:00 UTC", the day and the time each a figure of its own, or without
// the zone where a heading names it. Text of another form is shown escaped
// as it is.
std::string TimeFigure(std::string_view rfc3339, bool zone = true);

}  // namespace standin
