/*
 * Runs one side of the queue in a std::async task against the test's own thread, with a
 * ManualClock, to check delivery, closing and deadlines.
 */
#include "daemon/line_queue.h"

#include <gtest/gtest.h>

#include <future>

#include "daemon/manual_clock_testing.h"

namespace ploz {
namespace {

using std::chrono::seconds;

TEST(DaemonLineQueue, PutReturnsOnlyOnceTheLineIsTaken) {
  ManualClock clock;
  LineQueue q(clock);
  auto put = std::async(std::launch::async, [&] { return q.Put("a\n"); });
  // Capacity 0: the sender is still waiting while nobody takes.
  EXPECT_EQ(put.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(q.Take(), "a\n");
  EXPECT_TRUE(put.get());
}

TEST(DaemonLineQueue, CloseDropsTheWaitingLineAndWakesBothSides) {
  ManualClock clock;
  LineQueue q(clock);
  auto put =
      std::async(std::launch::async, [&] { return q.Put("stale\n", clock.Now() + seconds(100)); });
  while (clock.Waiters() == 0) std::this_thread::yield();
  q.Close();
  EXPECT_FALSE(put.get());
  EXPECT_EQ(q.Take(), std::nullopt);  // the stale line reaches nobody
  // A closed queue refuses the line at once, even with no deadline.
  EXPECT_FALSE(q.Put("late\n"));
}

TEST(DaemonLineQueue, DeadlinesFollowTheClock) {
  ManualClock clock;
  LineQueue q(clock);
  auto take = std::async(std::launch::async, [&] { return q.Take(clock.Now() + seconds(5)); });
  while (clock.Waiters() == 0) std::this_thread::yield();
  // The task computes its deadline from Now(), so the clock may move only after the wait has
  // begun. Four seconds fall short of the five; one more reaches the deadline exactly, which
  // already ends the wait.
  clock.Advance(seconds(4));
  EXPECT_EQ(take.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  clock.Advance(seconds(1));
  EXPECT_EQ(take.get(), std::nullopt);

  // A line whose deadline passed is withdrawn, not left for a later taker.
  auto put = std::async(std::launch::async, [&] { return q.Put("x\n", clock.Now() + seconds(1)); });
  while (clock.Waiters() == 0) std::this_thread::yield();
  clock.Advance(seconds(2));
  EXPECT_FALSE(put.get());
  // With a deadline of now, Take looks once without waiting, and would return "x" had Put left it
  // behind.
  EXPECT_EQ(q.Take(clock.Now()), std::nullopt);
}

}  // namespace
}  // namespace ploz
