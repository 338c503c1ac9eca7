/*
 * Turns a connection's kernel byte count into body bytes and joins the counts of successive
 * connections into one running total per stream. Follow opens a connection's share on top of the
 * total so far, Closing folds its last reading into an offset against the stream's own counter,
 * and Total answers from whichever of the two applies. SampleSincePrevious then takes differences
 * of those totals to get bytes and a rate.
 */
#include "throughput/wire_tally.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "throughput/counter_list.h"

namespace ploz {
namespace {

class Kernel : public CarriedSource {
 public:
  std::optional<TcpCarried> Read(int fd) override { return SocketBytesCarried(fd); }
};

// Zero still takes one digit; 262144 is 0x40000 and gives 5.
uint64_t HexDigits(uint64_t n) {
  uint64_t d = 1;
  while (n >>= 4) ++d;
  return d;
}

uint64_t Pick(const WireShape& shape, const TcpCarried& c) {
  return shape.acked ? c.acked : c.received;
}

}  // namespace

CarriedSource& KernelCarried() {
  static Kernel kernel;
  return kernel;
}

// With body 10 and chunk 4, a full chunk takes 1+2+4+2 = 9 wire bytes. Fourteen bytes past
// `before` are one full chunk plus 5, of which 3 are the next size line, so the result is 4+2 = 6.
uint64_t BodyBytesCarried(const WireShape& shape, uint64_t carried) {
  if (carried <= shape.before) return 0;
  const uint64_t wire = carried - shape.before;
  if (shape.chunk == 0) return std::min(wire, shape.body);
  // Each chunk is its size in hex and CRLF, the data, and CRLF.
  const uint64_t whole = shape.body / shape.chunk;
  const uint64_t wholeWire = HexDigits(shape.chunk) + 2 + shape.chunk + 2;
  const uint64_t k = std::min(wire / wholeWire, whole);
  uint64_t body = k * shape.chunk;
  const uint64_t rest = wire - k * wholeWire;
  // After the full chunks this is the short last one, or 0 when the body divides evenly; the
  // terminating chunk then adds nothing.
  const uint64_t len = k < whole ? shape.chunk : shape.body - whole * shape.chunk;
  const uint64_t head = HexDigits(len) + 2;
  if (len > 0 && rest > head) body += std::min(rest - head, len);
  return body;
}

void WireTally::Bind(const CounterList* own, int64_t id, CarriedSource* source) {
  own_ = own;
  id_ = id;
  source_ = source;
}

uint64_t WireTally::Own() const {
  return own_ ? own_->Load(id_) : 0;
}

bool WireTally::Follow(int fd, uint64_t ownBefore, const WireShape& shape) {
  if (!source_ || fd < 0) return false;
  std::optional<TcpCarried> c = source_->Read(fd);
  if (!c) return false;
  MutexLock lock(mu_);
  // A connection still followed, whose end was not reported, keeps the
  // count last read.
  if (fd_ >= 0) ownOffset_ = base_ + BodyBytesCarried(shape_, carried_) - ownBefore;
  // ownBefore must be on the same scale as the own counter, because the offset left by Closing is
  // relative to it.
  base_ = ownBefore + ownOffset_;
  shape_ = shape;
  carried_ = Pick(shape, *c);
  fd_ = fd;
  return true;
}

void WireTally::Closing(int fd) {
  MutexLock lock(mu_);
  if (fd < 0 || fd != fd_) return;
  if (std::optional<TcpCarried> c = source_->Read(fd)) {
    carried_ = std::max(carried_, Pick(shape_, *c));
  }
  const uint64_t final = base_ + BodyBytesCarried(shape_, carried_);
  // The stream's own count of this connection is replaced by the final one.
  ownOffset_ = final - Own();
  fd_ = -1;
}

uint64_t WireTally::Total() {
  MutexLock lock(mu_);
  if (fd_ < 0) return Own() + ownOffset_;
  if (std::optional<TcpCarried> c = source_->Read(fd_)) {
    carried_ = std::max(carried_, Pick(shape_, *c));
  }
  return base_ + BodyBytesCarried(shape_, carried_);
}

TallyList::TallyList(const CounterList& own, CarriedSource& source)
    : size_(own.size()), tallies_(std::make_unique<WireTally[]>(size_)) {
  for (size_t n = 0; n < size_; ++n) tallies_[n].Bind(&own, static_cast<int64_t>(n), &source);
}

uint64_t SampleRate(uint64_t bytes, int64_t elapsedNs) {
  unsigned __int128 bits = static_cast<unsigned __int128>(bytes) * 8;
  if (elapsedNs > 0) bits = bits * 1000000000u / static_cast<unsigned __int128>(elapsedNs);
  if (bits > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bits);
}

CarriedSample SampleSincePrevious(TallyList& tallies, std::vector<uint64_t>& last,
                                  std::vector<std::chrono::steady_clock::time_point>& lastAt,
                                  const SampleClock& now) {
  CarriedSample sample;
  for (size_t n = 1; n < tallies.size() && n < last.size() && n < lastAt.size(); ++n) {
    const uint64_t total = tallies[static_cast<int64_t>(n)].Total();
    const std::chrono::steady_clock::time_point at = now();
    uint64_t bytes = 0;
    // A total that drops leaves last[n] alone, so 500, 480, 530 yields 0 and then 30, with nothing
    // counted twice.
    if (total > last[n]) {
      bytes = total - last[n];
      last[n] = total;
    }
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - lastAt[n]).count();
    const uint64_t rate = SampleRate(bytes, ns);
    sample.bitsPerSecond =
        rate > UINT64_MAX - sample.bitsPerSecond ? UINT64_MAX : sample.bitsPerSecond + rate;
    sample.bytes += bytes;
    sample.at = at;
    lastAt[n] = at;
  }
  return sample;
}

}  // namespace ploz
