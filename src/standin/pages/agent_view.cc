/*
 * Builds the small pieces of HTML and URL text that describe one agent or one result. Each
 * function returns a new string from its argument alone and keeps no state, so they can be called
 * in any order. ScheduleHtml builds on IntervalText, and FiguresHtml on ServiceMegabits; the
 * formatting of numbers and times is left to Figure, TimeFigure, NumberText and ShortNumber.
 */
#include "standin/pages/agent_view.h"

#include <cmath>
#include <cstdio>

#include "standin/pages/page_text.h"

namespace standin {

std::string PercentEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // char may be signed; without the cast a byte above 127 could give a negative index into kHex.
    // The byte 0x3C, for one, is written %3C.
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string AgentPath(const std::string& machine) {
  return "/speedtest/agents/" + PercentEncoded(machine);
}

std::string ResultPath(const std::string& id) {
  // Ids are the store's own hex; escaped all the same, as every text from it.
  return "/speedtest/results/" + HtmlEscape(id);
}

std::string StateHtml(const FleetAgent& a) {
  return a.connected ? "<span class=\"on\">connected</span>"
                     : "<span class=\"off\">not connected</span>";
}

std::string LastSeenHtml(const FleetAgent& a) {
  switch (a.seenBy) {
    case SeenBy::kConnected:
      return "now, connected since " + TimeFigure(a.connectedSince);
    case SeenBy::kLedger:
      return TimeFigure(a.lastSeen) + " <span class=\"how\">(left the control server)</span>";
    case SeenBy::kLastResult:
      // Handled below the switch, since this case alone allows for an empty lastSeen.
      break;
  }
  if (a.lastSeen.empty()) return "<span class=\"how\">not seen since the service started</span>";
  return TimeFigure(a.lastSeen) +
         " <span class=\"how\">(its last result; not connected since the service started)</span>";
}

// Picks the largest unit that divides the interval evenly: 21600 gives 6 h, 5400 gives 90 min and
// 90 stays 90 s. Zero is a multiple of every unit, so the s > 0 tests send it to seconds.
std::string IntervalText(int64_t s) {
  if (s > 0 && s % 86400 == 0) return Figure("every " + std::to_string(s / 86400), "d");
  if (s > 0 && s % 3600 == 0) return Figure("every " + std::to_string(s / 3600), "h");
  if (s > 0 && s % 60 == 0) return Figure("every " + std::to_string(s / 60), "min");
  return Figure("every " + std::to_string(s), "s");
}

std::string ScheduleHtml(const FleetAgent& a) {
  if (!a.schedule) return "none";
  const ScheduleView& s = *a.schedule;
  std::string out = IntervalText(s.intervalSeconds);
  if (s.fleetWide) out += " (all agents)";
  // Rounded to a tenth of a percent: a slip of 0.125 becomes 125, then 12.5.
  out += ", slip " + Figure(ShortNumber(std::round(s.slip * 1000) / 10) + "%", "", ";");
  out += s.nextStart.empty() ? " none planned" : " next " + TimeFigure(s.nextStart);
  out += "; " + Figure(std::to_string(s.started), "started", ",") + " " +
         Figure(std::to_string(s.missed), "missed");
  return out;
}

std::string AddressHtml(const FleetAgent& a) {
  if (a.address.empty()) return "unknown";
  // An IPv6 address is one long word; it may wrap anywhere on a phone.
  return "<span class=\"raw\">" + HtmlEscape(a.address) + "</span>";
}

std::string ServiceMegabits(int64_t bitsPerSecond) {
  return NumberText(static_cast<double>(bitsPerSecond) / 1048576.0, 2);
}

std::string FiguresHtml(const ResultFigures& f) {
  auto Rate = [](const std::optional<int64_t>& bps) {
    return bps ? Figure(ServiceMegabits(*bps), "Mbit/s") : std::string("not measured");
  };
  auto Ms = [](const std::optional<double>& ms) {
    return ms ? Figure(ShortNumber(*ms), "ms") : std::string("not measured");
  };
  return "down " + Rate(f.downloadBps) + ", up " + Rate(f.uploadBps) + "; latency idle " +
         Ms(f.idleLatencyMs) + ", under download " + Ms(f.downloadLatencyMs) + ", under upload " +
         Ms(f.uploadLatencyMs);
}

}  // namespace standin
