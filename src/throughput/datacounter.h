// Per-stream byte counters shared by the transfer streams and their monitor,
// and the run of one download or upload test that holds them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/first_error.h"
#include "throughput/wire_tally.h"

namespace ploz {

// One counter per stream, indexed 1..streams (entry 0 exists but stays 0).
// Each entry has exactly one writer, its stream, and one reader, the
// monitor. Entries sit on separate cache lines: streams on different cores
// would otherwise slow each other down by writing to the same line.
class CounterList {
 public:
  explicit CounterList(int64_t streams);

  size_t size() const { return size_; }
  // Stream side: one relaxed atomic add, no lock. The monitor only needs a
  // whole value, not ordering with anything else.
  void Add(int64_t id, uint64_t n) { slots_[id].value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Load(int64_t id) const { return slots_[id].value.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> value{0};
  };
  size_t size_;
  std::unique_ptr<Slot[]> slots_;
};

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
