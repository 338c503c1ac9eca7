// Ranking of the probed servers, the stream plan and the latency results.
#pragma once

#include <cstdint>

namespace ploz {

struct PlozAppRuntime;
struct APIServer;

// Drops every server whose average is not a number or exactly 0.
void cleanTable(PlozAppRuntime& R);
// Nearest first.
bool ByPing(const APIServer& a, const APIServer& b);
// Logs the ranked table and appends one plan entry per server, address and
// slot, as far as the transfer tests' streams reach (at least one entry, at
// most kMaxStreams).
void createVirtualservercombinations(PlozAppRuntime& R);
// Stores the latency results; FATAL pingStoreError without a server or a plan.
void storePingData(PlozAppRuntime& R);

}  // namespace ploz
