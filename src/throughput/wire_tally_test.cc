#include "throughput/wire_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "throughput/datacounter.h"
#include "throughput/wire_tally_testing.h"

namespace ploz {
namespace {

// Counts as the test sets them, per descriptor; a descriptor without an
// entry reads as unknown, like a kernel that cannot tell.
class FakeCarried : public CarriedSource {
 public:
  std::optional<TcpCarried> Read(int fd) override {
    ++reads;
    auto it = counts.find(fd);
    if (it == counts.end()) return std::nullopt;
    return it->second;
  }
  std::map<int, TcpCarried> counts;
  int reads = 0;
};

struct Fixture {
  explicit Fixture(int64_t streams) : own(streams), tallies(own, fake) {}
  uint64_t Sum() { return reader.Bytes(tallies); }
  FakeCarried fake;
  CounterList own;
  TallyList tallies;
  SampleReader reader{own.size()};
};

TEST(WireShapeTest, BodyBytesAmongTheCarriedOnes) {
  // A plain body of 1000 after a 200-byte head; chunked bodies of 2.5
  // chunks of 16 ("10\r\n" + 16 + "\r\n" = 22 bytes a chunk, the last one
  // "8\r\n" + 8 + "\r\n") after 100 bytes.
  const WireShape plain{.before = 200, .body = 1000};
  const WireShape chunked{.acked = true, .before = 100, .body = 40, .chunk = 16};
  struct Case {
    const WireShape& shape;
    uint64_t carried, body;
  } cases[] = {
      {plain, 0, 0},       {plain, 200, 0},    {plain, 201, 1},    {plain, 1200, 1000},
      {plain, 1300, 1000}, {chunked, 100, 0},  {chunked, 104, 0},  {chunked, 105, 1},
      {chunked, 120, 16},  {chunked, 122, 16}, {chunked, 126, 16}, {chunked, 127, 17},
      {chunked, 144, 32},  {chunked, 147, 32}, {chunked, 148, 33}, {chunked, 155, 40},
      {chunked, 157, 40},  {chunked, 162, 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BodyBytesCarried(c.shape, c.carried), c.body)
        << "chunk " << c.shape.chunk << " carried " << c.carried;
  }
  // Chunks as the upload writes them: 1 MiB of data behind "100000\r\n".
  const WireShape upload{.acked = true, .before = 0, .body = 3 << 20, .chunk = 1 << 20};
  EXPECT_EQ(BodyBytesCarried(upload, 2 * ((1 << 20) + 10) + 8 + 5), (2u << 20) + 5);
  EXPECT_EQ(BodyBytesCarried(upload, 3 * ((1 << 20) + 10) + 5), 3u << 20);
}

// A stream whose connections the kernel cannot count is counted by its
// own counter, and one that the kernel can count is counted at the instant
// of the sample, ahead of what the stream itself has read.
TEST(WireTallyTest, KernelCountLeadsTheStreamsOwnAndMixesExactly) {
  Fixture f(2);
  f.own.Add(1, 500);  // stream 1: no kernel counts at all
  EXPECT_FALSE(f.tallies[1].Follow(7, 0, WireShape{.before = 100, .body = 10000}));
  f.own.Add(1, 700);

  // Stream 2: a first connection counted by the stream (a coded body),
  // then one the kernel follows, whose head was 100 bytes and 50 body
  // bytes of which the stream has read.
  f.own.Add(2, 3000);
  f.fake.counts[9] = {.received = 150};
  f.own.Add(2, 50);
  ASSERT_TRUE(f.tallies[2].Follow(9, 3000, WireShape{.before = 100, .body = 10000}));
  EXPECT_EQ(f.Sum(), 1200u + 3050u);

  f.fake.counts[9].received = 4100;  // 4000 body bytes arrived
  f.own.Add(2, 1000);                // of which the stream has read 1000
  EXPECT_EQ(f.Sum(), 3950u) << "stream 2 is at 3000 + 4000";
  EXPECT_EQ(f.Sum(), 0u);
}

// A connection replaced mid-test keeps its final count, whatever the
// stream's own counter says of it, and the stream's next connection adds
// to it; a count can never go back.
TEST(WireTallyTest, ReplacedConnectionKeepsItsFinalCount) {
  Fixture f(1);
  WireTally& t = f.tallies[1];
  f.fake.counts[5] = {.acked = 1};  // the SYN, counted on this end
  ASSERT_TRUE(t.Follow(5, 0, WireShape{.acked = true, .before = 1 + 300, .body = 1 << 20}));
  f.own.Add(1, 200000);  // taken by the socket, not yet acknowledged
  f.fake.counts[5].acked = 1 + 300 + 80000;
  EXPECT_EQ(f.Sum(), 80000u);
  f.fake.counts[5].acked = 1 + 300 + 90000;
  t.Closing(5);
  f.fake.counts.erase(5);
  EXPECT_EQ(t.Total(), 90000u);

  // The next connection the kernel cannot follow: the own count goes on
  // from the final count of the previous one.
  f.own.Add(1, 1000);
  EXPECT_EQ(f.Sum(), 11000u);
  t.Closing(6);  // a socket the tally never followed changes nothing
  EXPECT_EQ(t.Total(), 91000u);

  // A third, followed again, starts from there.
  f.fake.counts[8] = {.received = 40};
  ASSERT_TRUE(t.Follow(8, f.own.Load(1), WireShape{.before = 40, .body = 500}));
  f.fake.counts[8].received = 40 + 600;  // more than the body: only 500 count
  EXPECT_EQ(f.Sum(), 500u);
  // A connection that was never reported closed is left with its last
  // count when the stream follows the next one.
  f.fake.counts[3] = {.received = 10};
  ASSERT_TRUE(t.Follow(3, f.own.Load(1), WireShape{.before = 10, .body = 100}));
  f.fake.counts[3].received = 30;
  EXPECT_EQ(f.Sum(), 20u);
  EXPECT_EQ(t.Total(), 91000u + 500 + 20);

  // A kernel figure that stops being readable, or goes back, holds the
  // last one.
  f.fake.counts[3].received = 25;
  EXPECT_EQ(f.Sum(), 0u);
  f.fake.counts.erase(3);
  EXPECT_EQ(f.Sum(), 0u);
  t.Closing(3);
  EXPECT_EQ(t.Total(), 91000u + 500 + 20);
}

// Every followed connection receives 1000 bytes in each microsecond of a
// fake clock. A read listed in stalls first moves the clock on: the
// monitor thread lost its core just before it, as on a busy machine.
class PacedCarried : public CarriedSource {
 public:
  std::optional<TcpCarried> Read(int) override {
    ++reads;
    if (auto it = stalls.find(reads); it != stalls.end()) clock += it->second;
    const uint64_t n = 1000 * static_cast<uint64_t>(clock.count());
    return TcpCarried{.received = n, .acked = n};
  }
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(clock);
  }
  std::chrono::microseconds clock{0};
  std::map<int, std::chrono::microseconds> stalls;  // by read number from 1
  int reads = 0;
};

// Each stream's bytes belong to the instant its count was read at, also
// when the monitor thread lost its core before or between the reads: the
// rate is the true one. Four streams of 8 Gbit/s each, one second into the
// test, then the next second.
TEST(WireTallyTest, EachStreamsBytesBelongToTheInstantOfItsRead) {
  using std::chrono::microseconds;
  struct Case {
    const char* what;
    std::map<int, microseconds> stalls;  // by read number: 1-4 first sample, 5-8 second
  } cases[] = {
      {"no stall", {}},
      {"a 30 ms stall before the first read", {{1, microseconds(30000)}}},
      // A single instant for the whole sample read 1.5% low here and as
      // much too high in the next one.
      {"a 30 ms stall between the second and third read", {{3, microseconds(30000)}}},
      {"stalls in both samples", {{2, microseconds(200000)}, {8, microseconds(50000)}}},
  };
  constexpr uint64_t kStreamBitsPerSecond = 8 * 1000 * 1000000ull;
  for (const Case& c : cases) {
    PacedCarried paced;
    CounterList own(4);
    TallyList tallies(own, paced);
    std::vector<uint64_t> last(own.size(), 0);
    std::vector<std::chrono::steady_clock::time_point> lastAt(own.size(), paced.Now());
    for (int64_t n = 1; n <= 4; ++n) {
      ASSERT_TRUE(tallies[n].Follow(static_cast<int>(n), 0, WireShape{.body = 1ull << 50}));
    }
    paced.reads = 0;
    paced.stalls = c.stalls;
    uint64_t carried = 0;
    for (int second = 1; second <= 2; ++second) {
      SCOPED_TRACE(std::string(c.what) + ", second " + std::to_string(second));
      paced.clock = std::max(paced.clock, microseconds(1000000 * second));
      const CarriedSample s =
          SampleSincePrevious(tallies, last, lastAt, [&] { return paced.Now(); });
      EXPECT_EQ(paced.reads, 4 * second);
      EXPECT_EQ(s.at, paced.Now());
      EXPECT_EQ(s.bitsPerSecond, 4 * kStreamBitsPerSecond);
      carried += s.bytes;
    }
    // Nothing lost or counted twice: each stream's 1000 bytes a
    // microsecond up to the instant of its last read.
    uint64_t want = 0;
    for (size_t n = 1; n <= 4; ++n) {
      const auto atMicros = static_cast<uint64_t>(lastAt[n].time_since_epoch() / microseconds(1));
      EXPECT_EQ(last[n], 1000 * atMicros) << c.what << ", stream " << n;
      want += 1000 * atMicros;
    }
    EXPECT_EQ(carried, want) << c.what;
  }
}

}  // namespace
}  // namespace ploz
