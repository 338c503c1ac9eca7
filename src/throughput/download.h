// Download streams: each keeps one test server busy sending, counts what
// arrives and throws it away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "throughput/datacounter.h"

namespace ploz {

// Computes the stream count, creates the counters of a new download test
// (its stop flag cleared), starts one stream per stream-plan entry and
// returns the run for the monitor to sample. A stream that cannot start
// leaves its error on the run, and no later one is started.
std::shared_ptr<DownloadRun> runDownloaders(PlozAppRuntime& R);

// Runs one download stream against url ("address:port") until the stop
// flag of run is up or a request fails before its response head.
void DownloadThreadV2(const std::string& url, int64_t identifier, std::shared_ptr<DownloadRun> run);

}  // namespace ploz
