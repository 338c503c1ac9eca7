/*
 * Checks the runtime record's helpers: reading decimal text, lowering the upload stream count,
 * dispatching steps and creating the record. Most tests build a local PlozAppRuntime, which leaves
 * the process-wide handle alone; the last one calls NewRuntime because the handle and the version
 * texts are what it checks.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ploz {
namespace {

// A single leading sign is accepted, but a sign alone or a doubled one reads as 0. The
// twenty-digit value exceeds int64_t and also gives 0 instead of the nearest limit.
TEST(ParseDecimalTest, AcceptsOnlySignAndDigits) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"6", 6},  {"+7", 7},  {"-3", -3}, {"", 0},     {"X", 0},
      {" 6", 0}, {"6 ", 0},  {"1e3", 0}, {"ten", 0},  {"-", 0},
      {"+", 0},  {"+-1", 0}, {"--1", 0}, {"0x10", 0}, {"99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
}

// Failing upload streams lower the count one at a time; the last one left
// is never taken away, whatever the text read as.
TEST(UploadStreamsTest, LowersByOneUntilOneIsLeft) {
  // A refused call leaves the text exactly as typed, so ten stays ten. An accepted one rewrites it
  // as a plain number, which is why +12 becomes 11 without its sign.
  struct Case {
    const char* before;
    bool lowered;
    const char* after;
  } cases[] = {
      {"4", true, "3"},    {"2", true, "1"},      {"1", false, "1"},   {"0", false, "0"},
      {"-3", false, "-3"}, {"ten", false, "ten"}, {"+12", true, "11"}, {"", false, ""},
  };
  for (const Case& c : cases) {
    PlozAppRuntime R;
    R.Flags().UploadStreams = c.before;
    EXPECT_EQ(R.LowerUploadStreams(), c.lowered) << c.before;
    EXPECT_EQ(R.UploadStreamsNow(), c.after) << c.before;
  }
}

TEST(UploadStreamsTest, StreamsFailingTogetherLowerOncePerFailure) {
  PlozAppRuntime R;
  R.Flags().UploadStreams = "8001";
  // Holds the threads back until all have been created, so that they compete for the count instead
  // of running one after another.
  std::atomic<bool> go{false};
  std::atomic<int> lowered{0};
  std::vector<std::thread> streams;
  for (int t = 0; t < 8; ++t) {
    streams.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // If reading and writing were separate steps, two threads could both read 8001 and both
      // write 8000, and more than 8000 calls would report success.
      for (int i = 0; i < 2000; ++i) lowered += R.LowerUploadStreams() ? 1 : 0;
    });
  }
  go = true;
  for (std::thread& t : streams) t.join();
  // 16000 failures: 8000 lower the count to 1, the others find it there.
  EXPECT_EQ(lowered.load(), 8000);
  EXPECT_EQ(R.UploadStreamsNow(), "1");
}

TEST(RunTest, DispatchesByExactNameInRegistrationOrder) {
  PlozAppRuntime R;
  std::vector<std::string> ran;
  auto step = [&](std::string label) {
    // The label is copied because the stored action outlives this call; ran is captured by
    // reference and must outlive the runs.
    return [&ran, label](PlozAppRuntime&) { ran.push_back(label); };
  };
  Register(R, "Results", step("results"));
  Register(R, "APIauth", step("auth 1"));
  Register(R, "APIauth", step("auth 2"));

  // Names that differ in case or spacing do not build (tests/names).
  struct Case {
    StepName cmd;
    std::vector<std::string> want;
  } cases[] = {
      {"APIauth", {"auth 1", "auth 2"}},
      {"Results", {"results"}},
      {"APIservers", {}},  // a known step that nothing registered
  };
  for (const Case& c : cases) {
    ran.clear();
    // Qualified because plain Run inside a test body would find the member of testing::Test.
    ploz::Run(R, c.cmd);
    EXPECT_EQ(ran, c.want) << c.cmd.name();
  }
}

// The flag stops later actions of the same name and also later Run calls for other names. Run does
// not reset it, so dispatch resumes once the caller clears it.
TEST(RunTest, FatalErrorStopsTheDispatcher) {
  PlozAppRuntime R;
  std::vector<std::string> ran;
  Register(R, "APIauth", [&](PlozAppRuntime& r) {
    ran.push_back("first");
    r.FatalError = true;
  });
  Register(R, "APIauth", [&](PlozAppRuntime&) { ran.push_back("second"); });
  Register(R, "Results", [&](PlozAppRuntime&) { ran.push_back("results"); });

  ploz::Run(R, "APIauth");
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  ploz::Run(R, "Results");
  EXPECT_EQ(ran, std::vector<std::string>{"first"});

  R.FatalError = false;  // as the daemon runner does before the next test
  ploz::Run(R, "Results");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "results"}));
}

TEST(NewRuntimeTest, SetsTheHandleAndVersionTexts) {
  PlozAppRuntime& R = NewRuntime();
  // Compares addresses, so a handle to a different record would fail.
  EXPECT_EQ(IR, &R);
  EXPECT_TRUE(R.regDmethods.empty());
  EXPECT_EQ(R.AppVersion, "0.1 - 13-Dec-2016");
  EXPECT_EQ(R.APPNumberVersion, "0.1");
  EXPECT_EQ(R.UserAgent, "PLOZCLI v0.1 - 13-Dec-2016");
}

}  // namespace
}  // namespace ploz
