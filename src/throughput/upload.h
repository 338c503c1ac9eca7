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

// The counters and the stop flag of one upload test, created together; see
// DownloadRun for why a stream holds its run by shared_ptr.
struct UploadRun {
  explicit UploadRun(int64_t streams)
      : TotalUpThreads(streams),
        threadBytesUploadedTotal(streams),
        threadBytesUploadedLast(threadBytesUploadedTotal.size(), 0) {}

  const int64_t TotalUpThreads;
  CounterList threadBytesUploadedTotal;           // entry n: written by stream n only
  std::vector<uint64_t> threadBytesUploadedLast;  // monitor only
  std::atomic<bool> monitorUpExited{false};       // set once by the monitor
};

// Fills the 1 KiB filler block ("ABCDEFGHIJ" repeated). Must run before any
// upload stream starts; the streams only read it.
void InitializeUploadBuffer();
// The filler block (empty until InitializeUploadBuffer has run).
std::string_view UploadBlock();

// Fills buf from the start of the filler block, starting over after its
// last byte: every call starts at the block's first byte.
void FillFromBlock(char* buf, size_t len);

// Body size of request number n (from 1) of a stream: 209715200 for the
// first, then each the previous times 2^(n-1). Saturates at INT64_MAX.
int64_t UploadRequestSize(int64_t n);

// Computes the stream count, creates the counters of a new upload test (its
// stop flag cleared) and starts one stream per stream-plan entry.
void runUploaders(PlozAppRuntime& R);

// The run that runUploaders created last (null before the first).
std::shared_ptr<UploadRun> CurrentUploadRun();

// Runs one upload stream against url ("address:port") with the temporary key.
void NewUploadThreadProgressiveHTTP(const std::string& url, const std::string& key,
                                    int64_t identifier, std::shared_ptr<UploadRun> run);

// A stream got an error status: lowers UploadStreams by one, or reports the
// fatal "all streams bad" error when that would leave none.
void DecrementUploadStreams();

// Bytes all streams of the current run handed to the connection since the
// previous call; adds them to Results.up_bytes. Monitor only.
uint64_t GetBytesSent();

}  // namespace ploz
