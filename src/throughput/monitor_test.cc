#include "throughput/monitor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "api/loopback_server_testing.h"
#include "base/mutex.h"
#include "core/measurement_log_testing.h"
#include "core/runtime.h"
#include "platform/thread_limit_testing.h"
#include "throughput/upload.h"

namespace ploz {
namespace {

TEST(TransferMonitorMathTest, RateInBitsPerSecond) {
  struct Case {
    uint64_t bytes;
    int64_t ns;
    uint64_t want;
  } cases[] = {
      {1000, 1000000000, 8000},
      {0, 1000000000, 0},
      {1000, 0, 8000},           // no time passed: the bytes times 8
      {1000, 3000000000, 2666},  // rounded down
      {1000, 500000000, 16000},
      // bytes x 8 x 1e9 is far beyond 64 bits here.
      {3000000000000000ull, 10000000000, 2400000000000000ull},
      {~0ull, 1, ~0ull},  // saturates instead of wrapping
  };
  for (const Case& c : cases) EXPECT_EQ(SampleRate(c.bytes, c.ns), c.want) << c.bytes;
}

TEST(TransferMonitorMathTest, TimeLimitCountsWholeSeconds) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t ms;
    int64_t limit;
    bool passed;
  } cases[] = {{15900, 15, false}, {16000, 15, true}, {15000, 15, false},
               {999, 0, false},    {1000, 0, true},   {1, -2, true}};
  for (const Case& c : cases) {
    // The limit is compared with truncated seconds: 15900 ms counts as 15, which does not exceed
    // 15, while 16000 ms does. A limit of 0 therefore still allows almost a full second, and a
    // negative one has passed at once.
    EXPECT_EQ(TimeLimitPassed(milliseconds(c.ms), c.limit), c.passed) << c.ms << " " << c.limit;
  }
}

TEST(TransferMonitorMathTest, ProgressLabelKeepsFiveCharactersAfterTheWord) {
  // Dots and blanks always add up to five, so each redraw after "\r" fully covers the label before
  // it.
  EXPECT_EQ(ProgressLabel("Down", 0), "Download Testing     ");
  EXPECT_EQ(ProgressLabel("Down", 2), "Download Testing..   ");
  EXPECT_EQ(ProgressLabel("Up", 5), "Upload Testing.....");
}

// The figure a test ends on covers its later half: a line whose rate
// swings from sample to sample reads its mean there, not its last swing,
// and slow start at the head of the test stays out.
TEST(TransferMonitorMathTest, TestFigureIsTheRateOverTheLaterHalf) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* resulttype;
    std::vector<uint64_t> bytes;  // per sample, one second apart
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      // Sixteen samples (a 15 s download): 8-15 count, 1,000 bytes each,
      // whatever the ramp before them.
      {"ramp left out",
       "Down",
       {0, 10, 100, 500, 900, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
       8000},
      // Loss recovery: the last sample alone reads 3,000 bytes a second,
      // the smoothing over 2,000; samples 5-9 carried 1,400 a second.
      {"swing at the end",
       "Up",
       {500, 1000, 1000, 1000, 1000, 500, 1500, 500, 1500, 3000},
       8 * 7000 / 5},
      // Five download samples: only the last two are recorded, and the
      // window covers just those.
      {"short download", "Down", {0, 0, 1000, 2000, 2000}, 16000},
      // Too few samples for a window of recorded ones.
      {"three downloads", "Down", {1000, 1000, 1000}, std::nullopt},
      {"one upload", "Up", {1000}, std::nullopt},
      {"two uploads", "Up", {0, 1000}, 8000},
      {"none", "Down", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    TestFigure figure(c.resulttype);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      CarriedSample s;
      s.bytes = c.bytes[i];
      s.at = start + milliseconds(1000 * (static_cast<int64_t>(i) + 1));
      figure.Add(s);
    }
    EXPECT_EQ(figure.Rate(), c.want) << c.name;
  }
}

class TransferStoreResultsTest : public testing::Test {
 protected:
  TransferStoreResultsTest() : R(NewRuntime()) { R.Flags().PrintLog = false; }

  std::vector<std::string> LogMessages() { return ploz::LogMessages(R); }
  PlozAppRuntime& R;
  std::string out;  // what the monitor showed
  Monitor monitor{R, [this](std::string_view text) { out += text; }};
};

TEST_F(TransferStoreResultsTest, DownloadSmoothsFromTheFourthSample) {
  constexpr uint64_t r = 8 * 1048576;  // 8 Megabit/sec
  monitor.StartSmoothing("Down");
  for (int i = 0; i < 7; ++i) monitor.StoreAnddisplayResults(r, i, "Down");

  std::vector<double> want = {4, 6, 7, 7.5};
  {
    MutexLock lock(R.resultsMu);
    EXPECT_EQ(R.Results.DownValues, want);
    EXPECT_TRUE(R.Results.UpValues.empty());
  }
  EXPECT_EQ(R.Results.Download.load(), static_cast<uint64_t>(7.5 * 1048576));
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Current Download speed = 4.00 Megabit/sec",
                                                     "Current Download speed = 6.00 Megabit/sec",
                                                     "Current Download speed = 7.00 Megabit/sec",
                                                     "Current Download speed = 7.50 Megabit/sec"}));
  EXPECT_EQ(out,
            "\rDownload Testing     \rDownload Testing.    \rDownload Testing..   "
            "\rDownload Testing...  \rDownload Testing.... \rDownload Testing....."
            "\rDownload Testing..... ( 7.50 Megabit/sec )");
}

TEST_F(TransferStoreResultsTest, UploadSmoothsFromTheSecondSampleAndZeroHalves) {
  monitor.StartSmoothing("Up");
  monitor.StoreAnddisplayResults(1048576 * 100, 0, "Up");  // shown only
  monitor.StoreAnddisplayResults(1048576 * 4, 1, "Up");
  monitor.StoreAnddisplayResults(0, 2, "Up");
  {
    MutexLock lock(R.resultsMu);
    EXPECT_EQ(R.Results.UpValues, (std::vector<double>{2, 1}));
  }
  EXPECT_EQ(R.Results.Upload.load(), 1048576u);
  EXPECT_EQ(out, "\rUpload Testing     \rUpload Testing.    \rUpload Testing..   ");

  // A new test starts from 0 again.
  monitor.StartSmoothing("Up");
  monitor.StoreAnddisplayResults(1048576 * 4, 1, "Up");
  EXPECT_EQ(R.Results.Upload.load(), 2u * 1048576);
}

}  // namespace
}  // namespace ploz

namespace ploz {
namespace {

// A record for one test of streams streams, one per plan entry, each to
// address, for at most limit seconds.
PlozAppRuntime& OneTestOf(const std::string& address, const char* streams, const char* limit) {
  PlozAppRuntime& R = NewRuntime();
  R.Flags().TotalStreams = "X";
  R.Flags().DownloadStreams = streams;
  R.Flags().UploadStreams = streams;
  R.Flags().DownloadStreamsPerServer = "1";
  R.Flags().DownloadTimeLimit = limit;
  R.Flags().DownloadOnly = true;
  R.Flags().Hertz = 10;
  const int64_t n = std::stoll(streams);
  for (int64_t i = 0; i < n; ++i) {
    R.APIServerlist.VirtualServers.push_back(VirtualServer{address, 1, 1, {}, "here"});
  }
  return R;
}

// A stream's fatal error ends its test at the next tick, not at the time
// limit: the monitor stops the other streams and hands the error to the
// step, and prints nothing of its own about it.
TEST(TransferMonitorTest, AStreamsFatalErrorEndsTheTestAndComesBack) {
  std::string gone;
  {
    fixture::LoopbackServer server([](const fixture::SeenRequest&) { return fixture::Reply{}; });
    gone = server.Address();
  }
  PlozAppRuntime& R = OneTestOf(gone, "2", "30");
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  std::optional<Error> err =
      Monitor(R, [&out](std::string_view text) { out += text; }).RunDownload();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("GET http://" + gone + "/front/k?c=")) << err->message();
  EXPECT_TRUE(err->message().ends_with(": Couldn't connect to server")) << err->message();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(out.find("Fatal"), std::string::npos) << out;
  EXPECT_FALSE(R.FatalError.load());
  EXPECT_TRUE(R.Results.DownValues.empty());
}

// A stream whose thread cannot be started (a limit on processes) is
// reported as a failed stream, never an abort: a download stream as one
// that could not connect, an upload stream as one that got an error status.
// The limit needs a child process of its own, which prints what comes back.
TEST(TransferThreadLimitDeathTest, StreamsThatCannotStartAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* direction;
    std::optional<Error> (*test)(PlozAppRuntime&);
    const char* message;
  };
  const Case cases[] = {
      {"Down",
       [](PlozAppRuntime& R) {
         return Monitor(R,
                        [](std::string_view text) {
                          std::printf("%.*s", int(text.size()), text.data());
                        })
             .RunDownload();
       },
       "^Download stream 1: Unable to start a thread: Resource temporarily "
       "unavailable\n$"},
      {"Up", [](PlozAppRuntime& R) { return runUploaders(R)->failure.Get(); },
       "^All Upload streams are bad. Unable to continue.\n$"},
  };
  for (const Case& c : cases) {
    PlozAppRuntime& R = OneTestOf("127.0.0.1:1", "1", "0");
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          dup2(STDERR_FILENO, STDOUT_FILENO);  // the report goes to standard output
          fixture::ForbidNewThreads();
          std::optional<Error> err = c.test(R);
          std::printf("%s\n",
                      err ? err->message().c_str() : "the streams' failure went unreported");
          std::fflush(stdout);
          // Without exit's handlers: the leak check at exit cannot start its thread here.
          std::_Exit(err ? 1 : 0);
        },
        testing::ExitedWithCode(1), c.message)
        << c.direction;
  }
}

}  // namespace
}  // namespace ploz
