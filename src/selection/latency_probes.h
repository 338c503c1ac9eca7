// Latency to every server address: the root check, then four passes of ICMP
// echoes (with raw-socket rights) or of HTTP requests (without).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/first_error.h"
#include "selection/completion_counter.h"

namespace ploz {

struct PlozAppRuntime;

// One trial echo to every address (one echo run for all); true when any
// answered and raw sockets could be opened. Sets R.isRoot.
bool isUserRoot(PlozAppRuntime& R);

// Four passes with the "Selecting nearest servers" progress line; the
// error that ends the test stops them.
[[nodiscard]] std::optional<Error> PerformICMPPings(PlozAppRuntime& R);
[[nodiscard]] std::optional<Error> PerformHTTPPings(PlozAppRuntime& R);

// One pass: a probe to every address at once, then every server's AvgPing.
// The ICMP pass sends all its echoes from one echo run, which ends once
// every address answered or after 4 s. An HTTP pass waits for all its
// probes and returns the first failure among them.
[[nodiscard]] std::optional<Error> IcmpPingStage(PlozAppRuntime& R);
[[nodiscard]] std::optional<Error> HttpPingStage(PlozAppRuntime& R);

// One HTTP probe; appends its sample to server i, or keeps its failure in
// failure, and lowers counter exactly once.
void HttpPing(PlozAppRuntime& R, const std::string& address,
              std::shared_ptr<CompletionCounter> counter, std::shared_ptr<FirstError> failure,
              size_t i, size_t k);

// A measured round trip in milliseconds, rounded to two places. A reply
// faster than 0.01 ms still counts as 0.01: zero is what a server that never
// answered averages, and the ranking drops those. Loopback and LAN replies
// do come back in a few microseconds.
double PingSampleMs(std::chrono::nanoseconds rtt);

// "http://<address>:<test port>/front/0k", an IPv6 literal in brackets
std::string HttpProbeURL(const std::string& address);

}  // namespace ploz
