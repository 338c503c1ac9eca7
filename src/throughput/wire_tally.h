// What the network has carried for each stream of a transfer test, read at
// the instant the monitor samples. A stream's own count moves when its
// thread gets to run and in steps of up to a megabyte, so a stream that was
// not scheduled for a while, or a deep send buffer, put its bytes into the
// wrong sample; the kernel's count of a connection does not wait for the
// stream. Where the kernel cannot tell, the stream's own count stands in,
// and a stream's total stays exact across a mix of both kinds of connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "platform/bulk_socket.h"
#include "throughput/counter_list.h"

namespace ploz {

// Where the count of one connection comes from: the kernel, or a fake in
// the tests.
class CarriedSource {
 public:
  virtual ~CarriedSource() = default;
  virtual std::optional<TcpCarried> Read(int fd) = 0;
};
CarriedSource& KernelCarried();

// How a connection's bytes in one direction map to body bytes.
struct WireShape {
  bool acked = false;   // count what the peer acknowledged, not what arrived
  uint64_t before = 0;  // bytes ahead of the body: heads, and a counted SYN
  uint64_t body = 0;    // the body's length
  uint64_t chunk = 0;   // 0: the body goes as it is; otherwise chunked
                        // framing with data chunks of this size, the last
                        // one shorter
};

// The body bytes among the first `carried` bytes of a connection of this
// shape.
uint64_t BodyBytesCarried(const WireShape& shape, uint64_t carried);

// One stream's total. The stream tells it which connection to follow once
// it knows the shape of what that connection carries, and when the
// connection ends; the monitor asks for the total at every tick. The lock
// guards the descriptor: the stream takes it only when a connection starts
// or ends, never per read, so that the monitor never reads a descriptor
// that was closed and perhaps reused meanwhile.
class alignas(64) WireTally {
 public:
  void Bind(const CounterList* own, int64_t id, CarriedSource* source);

  // Stream side. From now on the connection on fd counts by the kernel;
  // ownBefore is the stream's own count before this connection's first body
  // byte. False, nothing changed, when the kernel cannot tell.
  bool Follow(int fd, uint64_t ownBefore, const WireShape& shape);
  // The connection on fd is about to be closed: its final count is kept.
  void Closing(int fd);

  // Monitor side: the stream's body bytes so far.
  uint64_t Total();

 private:
  uint64_t Own() const;

  const CounterList* own_ = nullptr;
  int64_t id_ = 0;
  CarriedSource* source_ = nullptr;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;  // the followed connection, or -1
  WireShape shape_ GUARDED_BY(mu_){};
  uint64_t base_ GUARDED_BY(mu_) = 0;       // the total before the followed connection
  uint64_t carried_ GUARDED_BY(mu_) = 0;    // the followed connection's count, as last read
  uint64_t ownOffset_ GUARDED_BY(mu_) = 0;  // unfollowed: total = own count + this (mod 2^64)
};

// The tallies of a run, indexed like its counters (entry 0 unused).
class TallyList {
 public:
  TallyList(const CounterList& own, CarriedSource& source);
  size_t size() const { return size_; }
  WireTally& operator[](int64_t id) { return tallies_[static_cast<size_t>(id)]; }

 private:
  size_t size_;
  std::unique_ptr<WireTally[]> tallies_;
};

// The bytes of one sample, the instant at which the last of them were
// counted, and the rate: the sum of each stream's rate over its own window,
// from the instant its previous count was read to the instant this one was.
// A monitor that loses its core, or waits for a stream's lock, between two
// reads then puts no stream's bytes into another stream's window.
struct CarriedSample {
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point at{};
  uint64_t bitsPerSecond = 0;
};
using SampleClock = std::function<std::chrono::steady_clock::time_point()>;

// bytes * 8 * 1e9 / elapsedNs, rounded down, through a 128-bit intermediate
// so that no byte count wraps; bytes * 8 when no time has passed. Results
// beyond 64 bits saturate.
uint64_t SampleRate(uint64_t bytes, int64_t elapsedNs);

// Monitor side: the bytes of entries 1.. since the previous call. Each
// total is read once, so bytes that arrive meanwhile count next time, and a
// total never goes back. Its instant is taken right after it: taken before,
// the instant would end the window early while the count went on to include
// whatever the connection carried as the monitor waited for a core. last
// and lastAt have the length of the list and belong to the caller; lastAt
// starts at the instant the test's first window opens.
CarriedSample SampleSincePrevious(TallyList& tallies, std::vector<uint64_t>& last,
                                  std::vector<std::chrono::steady_clock::time_point>& lastAt,
                                  const SampleClock& now);

}  // namespace ploz
