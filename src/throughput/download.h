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

// The counters and the stop flag of one download test, created together.
// A stream holds its run by shared_ptr: one still winding down after its
// test keeps writing into its own run, never into a later one.
struct DownloadRun {
  explicit DownloadRun(int64_t streams)
      : TotalDownThreads(streams),
        threadBytesDownloadedTotal(streams),
        threadBytesDownloadedLast(threadBytesDownloadedTotal.size(), 0) {}

  const int64_t TotalDownThreads;
  CounterList threadBytesDownloadedTotal;           // entry n: written by stream n only
  std::vector<uint64_t> threadBytesDownloadedLast;  // monitor only
  std::atomic<bool> monitorDownExited{false};       // set once by the monitor
};

// Creates the counters of a new download test and makes them the ones that
// GetBytesRecvd reads. Called by the monitor before it starts any stream.
std::shared_ptr<DownloadRun> NewDownloadRun(int64_t streams);

// Runs one download stream against url ("address:port") until the stop
// flag of run is up or a request fails before its response head.
void DownloadThreadV2(const std::string& url, int64_t identifier, std::shared_ptr<DownloadRun> run);

// Bytes all streams of the current run read since the previous call; adds
// them to Results.down_bytes. Monitor only.
uint64_t GetBytesRecvd();

}  // namespace ploz
