// Upload streams: each keeps one test server busy receiving filler data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "throughput/datacounter.h"

namespace ploz {

struct PlozAppRuntime;

// Body size of request number n (from 1) of a stream: 209715200 for the
// first, then each the previous times 2^(n-1). Saturates at INT64_MAX.
int64_t UploadRequestSize(int64_t n);

// Computes the stream count, creates the counters of a new upload test (its
// stop flag cleared), starts one stream per stream-plan entry and returns
// the run for the monitor to sample.
std::shared_ptr<UploadRun> runUploaders(PlozAppRuntime& R);

// Runs one upload stream against url ("address:port") with the temporary key.
void NewUploadThreadProgressiveHTTP(const std::string& url, const std::string& key,
                                    int64_t identifier, std::shared_ptr<UploadRun> run);

// A stream got an error status: lowers the record's UploadStreams by one,
// or leaves the fatal "all streams bad" error on the run when that would
// leave none.
void DecrementUploadStreams(UploadRun& run);

}  // namespace ploz
