// Per-stream byte counters, written by the transfer streams and read by
// their monitor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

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

}  // namespace ploz
