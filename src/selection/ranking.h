// Ranking of the probed servers, the stream plan and the latency results.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "core/runtime.h"

namespace ploz {

// The three that read and change R's server list run while the caller holds
// R.serversMu: the buffer-bloat probe of a previous test may still read the
// plan.

// Drops every server whose average is not a number or exactly 0.
void cleanTable(PlozAppRuntime& R) REQUIRES(R.serversMu);
// Nearest first.
bool ByPing(const APIServer& a, const APIServer& b);
// Logs the ranked table and appends one plan entry per server, address and
// slot, as far as the transfer tests' streams reach (at least one entry, at
// most kMaxStreams).
void createVirtualservercombinations(PlozAppRuntime& R) REQUIRES(R.serversMu);
// Stores the latency results; pingStoreError without a server or a plan.
[[nodiscard]] std::optional<Error> storePingData(PlozAppRuntime& R) REQUIRES(R.serversMu);

}  // namespace ploz
