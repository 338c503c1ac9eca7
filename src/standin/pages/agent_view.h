// What the fleet and agent pages show of one agent, gathered by the API
// from the control server's ledger, the store and the scheduler, and the
// texts both pages write of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "standin/store/store.h"

namespace standin {

struct ScheduleView {
  int64_t intervalSeconds = 0;
  double slip = 1.0;  // the part of the interval a start may fall anywhere in
  bool fleetWide = false;
  std::string nextStart;  // RFC 3339; empty while none is planned
  uint64_t started = 0;
  uint64_t missed = 0;
};

// How the service knows when an agent was last seen.
enum class SeenBy {
  kConnected,   // connected now
  kLedger,      // left the control server since the service started
  kLastResult,  // not seen since the service started: its last result's time
};

struct FleetAgent {
  std::string account;
  std::string machine;
  bool connected = false;
  // Where it is connected from, or was last; else its last result's.
  std::string address;
  std::string connectedSince;  // RFC 3339, while connected
  std::string lastSeen;        // RFC 3339
  SeenBy seenBy = SeenBy::kLastResult;
  std::optional<StoredResult> last;  // without envelope and document
  std::optional<ScheduleView> schedule;
};

// Every byte outside the unreserved set of URLs percent-encoded, so that a
// name cannot change the path or query it is put in.
std::string PercentEncoded(std::string_view text);
// The agent page's address: /speedtest/agents/ and the name, encoded.
std::string AgentPath(const std::string& machine);
std::string ResultPath(const std::string& id);

// The cells both pages write, as HTML: "connected" or "not connected";
// the last-seen time and how it is known; the schedule or "none"; the
// address or "unknown".
std::string StateHtml(const FleetAgent& a);
std::string LastSeenHtml(const FleetAgent& a);
std::string ScheduleHtml(const FleetAgent& a);
std::string AddressHtml(const FleetAgent& a);

// "every 15 min", "every 90 s", "every 6 h".
std::string IntervalText(int64_t seconds);

// A rate in bits per second in the service's megabit (2^20 bits), as the
// client and the results page show it: "10.00".
std::string ServiceMegabits(int64_t bitsPerSecond);

// The figures of a result in one line: "down 10.00 Mbit/s, up 2.50
// Mbit/s; latency idle 12.5 ms, under download 40 ms, under upload 30 ms";
// a figure the result lacks is "not measured", never 0.
std::string FiguresHtml(const ResultFigures& f);

}  // namespace standin
