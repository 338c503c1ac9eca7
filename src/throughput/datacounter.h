// The run of one download or upload test: its streams' counters and
// tallies, its stop flag and its streams' fatal error, and what the
// monitor takes from it at each tick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/first_error.h"
#include "throughput/counter_list.h"
#include "throughput/wire_tally.h"

namespace ploz {

struct PlozAppRuntime;

// The counters and the stop flag of one download or upload test, created
// together, and the record its streams report into. The monitor samples the
// tallies: what the network carried for each stream, with the stream's own
// counter standing in where the kernel cannot tell. A stream holds its run
// by shared_ptr: one still winding down after its test keeps writing into
// its own run, never into a later one.
struct TransferRun {
  TransferRun(PlozAppRuntime& record, int64_t streams, CarriedSource& source = KernelCarried())
      : R(record),
        TotalThreads(streams),
        threadBytesTotal(streams),
        tallies(threadBytesTotal, source),
        threadBytesLast(threadBytesTotal.size(), 0),
        threadReadLast(threadBytesTotal.size()) {}

  PlozAppRuntime& R;
  const int64_t TotalThreads;
  CounterList threadBytesTotal;           // entry n: written by stream n only
  TallyList tallies;                      // entry n: followed by stream n
  std::vector<uint64_t> threadBytesLast;  // monitor only
  std::vector<std::chrono::steady_clock::time_point> threadReadLast;  // monitor only
  std::atomic<bool> monitorExited{false};                             // set once by the monitor
  FirstError failure;  // a stream's fatal error, for the monitor to hand up
};
using DownloadRun = TransferRun;
using UploadRun = TransferRun;

// Monitor side: the body bytes the network carried for all streams of a
// download or upload run since the previous call, the instant they were
// counted at and their rate (SampleSincePrevious); the bytes are also added
// to the record's down_bytes or up_bytes.
CarriedSample GetBytesRecvd(DownloadRun& run);
CarriedSample GetBytesSent(UploadRun& run);

}  // namespace ploz
