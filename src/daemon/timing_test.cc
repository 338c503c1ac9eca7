#include "daemon/timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace ploz {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A draw maps to a stretch of 0.5 to 1.5 and to a phase in (0, 1] of the
// period; draws a faulty source might give are held to the ends.
TEST(DaemonSpreadWaits, EachDrawMapsInsideItsBounds) {
  const double below1 = std::nextafter(1.0, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double u;
    Clock::Duration spread;  // of 8 s
    Clock::Duration phase;   // of 60 s
  } cases[] = {
      {0.0, seconds(4), seconds(60)},  {0.25, seconds(6), seconds(45)},
      {0.5, seconds(8), seconds(30)},  {0.75, seconds(10), seconds(15)},
      {-1.0, seconds(4), seconds(60)}, {nan, seconds(4), seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    EXPECT_EQ(SpreadWait(seconds(8), c.u), c.spread);
    EXPECT_EQ(KeepAlivePhase(seconds(60), c.u), c.phase);
  }
  for (double u : {below1, 1.0, 2.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(u);
    EXPECT_LE(SpreadWait(seconds(8), u), seconds(12));
    EXPECT_GT(SpreadWait(seconds(8), u), seconds(12) - milliseconds(1));
    EXPECT_GT(KeepAlivePhase(seconds(60), u), Clock::Duration::zero());
    EXPECT_LT(KeepAlivePhase(seconds(60), u), milliseconds(1));
  }
}

// Over evenly spaced draws every step of the schedule keeps its mean, and
// its waits stay within half and one and a half of it.
TEST(DaemonSpreadWaits, TheScheduleKeepsItsOrderAndMean) {
  const int64_t kSchedule[] = {1,   1,   2,    4,    8,    16,   32,    64,   128,
                               256, 512, 1024, 2048, 4096, 8192, 16384, 32768};
  constexpr int kDraws = 1000;
  for (int64_t attempts = 0; attempts < 17; ++attempts) {
    SCOPED_TRACE(attempts);
    ASSERT_EQ(RedialScheduleSeconds(attempts), kSchedule[attempts]);
    const Clock::Duration scheduled = seconds(kSchedule[attempts]);
    Clock::Duration sum{0}, least = Clock::Duration::max(), most{0};
    for (int i = 0; i < kDraws; ++i) {
      Clock::Duration w = SpreadWait(scheduled, (i + 0.5) / kDraws);
      sum += w;
      least = std::min(least, w);
      most = std::max(most, w);
    }
    EXPECT_LE(std::chrono::abs(sum / kDraws - scheduled), std::chrono::microseconds(1));
    EXPECT_GE(least, scheduled / 2);
    EXPECT_LE(most, scheduled * 3 / 2);
    EXPECT_GT(most - least, scheduled * 9 / 10) << "the draws were not spread";
  }
}

// The agent's own source: uniform over [0, 1), and two agents started
// alike draw differently.
TEST(DaemonSpreadWaits, TheSystemSourceIsUniformAndSeededPerAgent) {
  UniformDraw draw = SystemUniformDraw();
  constexpr int kDraws = 20000;
  double sum = 0;
  int quarters[4] = {0, 0, 0, 0};
  std::set<double> seen;
  for (int i = 0; i < kDraws; ++i) {
    double u = draw();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    sum += u;
    ++quarters[static_cast<int>(u * 4)];
    seen.insert(u);
  }
  EXPECT_NEAR(sum / kDraws, 0.5, 0.02);
  for (int q : quarters) EXPECT_NEAR(q, kDraws / 4, kDraws / 50);
  EXPECT_GT(seen.size(), kDraws * 99 / 100);

  UniformDraw a = SystemUniformDraw(), b = SystemUniformDraw();
  std::vector<double> fromA, fromB;
  for (int i = 0; i < 4; ++i) {
    fromA.push_back(a());
    fromB.push_back(b());
  }
  EXPECT_NE(fromA, fromB);
}

}  // namespace
}  // namespace ploz
