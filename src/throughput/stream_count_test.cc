#include "throughput/stream_count.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

TEST(TransferStreamCountTest, RequestedCappedAndStarted) {
  struct Case {
    const char* streams;
    const char* total;
    const char* perServer;
    size_t plan;
    int64_t requested, limit, started;
  } cases[] = {
      {"6", "2", "3", 4, 2, 2, 2},     // a total overrides the direction's count
      {"10", "X", "3", 6, 10, 10, 6},  // cap 18; one stream per plan entry
      {"4", "X", "3", 2, 4, 4, 2},
      {"8", "X", "1", 3, 8, 3, 3},  // capped by per-server x entries
      {"0", "X", "3", 4, 0, 0, 0},
      {"ten", "X", "3", 4, 0, 0, 0},  // not a number reads as 0
      {"6", "x", "3", 4, 0, 0, 0},    // only "X" means "no total"
      {"-3", "X", "3", 4, -3, -3, 0},
      {"5", "X", "9223372036854775807", 4, 5, 5, 4},  // the cap must not wrap
  };
  for (const Case& c : cases) {
    StreamCount got = CountStreams(c.streams, c.total, c.perServer, c.plan);
    EXPECT_EQ(got.requested, c.requested) << c.streams << " " << c.total;
    EXPECT_EQ(got.limit, c.limit) << c.streams << " " << c.total;
    EXPECT_EQ(got.started, c.started) << c.streams << " " << c.total;
  }
}

}  // namespace
}  // namespace ploz
