/*
 * Checks the test log from entry to upload: the stamp and caret form of an entry, the restart of
 * the clock, the echo to stdout and the JSON text. Each test starts from a log emptied by the
 * fixture, so entry counts and stamps begin at zero. The exact "0.00s" stamps hold only while less
 * than about 5 ms pass between the log's start and the entry.
 */
#include "core/measurement_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "core/runtime.h"

namespace ploz {
namespace {

class TestLogTest : public testing::Test {
 protected:
  TestLogTest() : R(NewRuntime()) { LogInit(R); }
  PlozAppRuntime& R;
};

TEST_F(TestLogTest, EntryFormat) {
  EXPECT_EQ(LogEntry(R.MemLog, "Obtained list of 5 servers"), "0.00s^Obtained^list^of^5^servers");
  EXPECT_EQ(LogEntry(R.MemLog, ""), "0.00s^");
  // At least 30 ms give a stamp of 0.03 or more, which two decimals can tell from 0.00.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::string later = LogEntry(R.MemLog, "x");
  EXPECT_TRUE(std::regex_match(later, std::regex(R"(0\.[0-9][0-9]s\^x)"))) << later;
  EXPECT_NE(later, "0.00s^x");
}

TEST_F(TestLogTest, LogInitEmptiesAndRestartsTheClock) {
  LogAdd(R, "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  LogInit(R);
  EXPECT_TRUE(R.MemLog.entries.empty());
  LogAdd(R, "second");
  ASSERT_EQ(R.MemLog.entries.size(), 1u);
  EXPECT_EQ(R.MemLog.entries[0], "0.00s^second");
}

// The caret form loses information: a "^" in the message is stored like a blank, so the echo shows
// both as blanks.
TEST_F(TestLogTest, BlanksAreStoredAsCaretsAndEchoedBack) {
  const std::string msg = "tab\there and ^caret^ too";
  testing::internal::CaptureStdout();
  LogAdd(R, msg);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  R.Flags().PrintLog = true;
  testing::internal::CaptureStdout();
  LogAdd(R, msg);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0.00s tab\there and  caret  too\n");

  ASSERT_EQ(R.MemLog.entries.size(), 2u);
  EXPECT_EQ(R.MemLog.entries[0], "0.00s^tab\there^and^^caret^^too");
  EXPECT_EQ(R.MemLog.entries[1], R.MemLog.entries[0]);
}

// With "printlog" the echo carries server names; their escape bytes are
// shown escaped while the stored entry keeps them for the upload (which
// escapes them as JSON).
TEST_F(TestLogTest, EchoEscapesOutsideControlBytes) {
  R.Flags().PrintLog = true;
  testing::internal::CaptureStdout();
  LogAdd(R, "Server : \x1b]0;owned\x07\xc2\x9b");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0.00s Server : \\x1b]0;owned\\x07\\xc2\\x9b\n");
  ASSERT_EQ(R.MemLog.entries.size(), 1u);
  EXPECT_EQ(R.MemLog.entries[0], "0.00s^Server^:^\x1b]0;owned\x07\xc2\x9b");
}

TEST_F(TestLogTest, UploadForm) {
  EXPECT_EQ(GetLogStringForUpload(R), "");
  LogAdd(R, "one");
  EXPECT_EQ(GetLogStringForUpload(R), "\"0.00s^one\"");
  // The newline is stored raw; quoting for the upload is what turns it into an escape.
  LogAdd(R, "say \"hi\" \\ bye\n");
  std::string text = GetLogStringForUpload(R);
  EXPECT_EQ(text, "\"0.00s^one\",\"0.00s^say^\\\"hi\\\"^\\\\^bye\\n\"");
  // The upload text has no brackets of its own, so they are added to make it a JSON array.
  auto parsed = nlohmann::json::parse("[" + text + "]");
  EXPECT_EQ(parsed[1], "0.00s^say^\"hi\"^\\^bye\n");
}

TEST_F(TestLogTest, ConcurrentAppendsAllArrive) {
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 250; ++i) LogAdd(R, "probe");
    });
  }
  // Reads while the four writers may still be appending, so the lock is exercised from both sides.
  for (int i = 0; i < 50; ++i) GetLogStringForUpload(R);
  for (auto& t : tasks) t.join();
  // 4 threads times 250 entries. Reading the list without the lock is sound only after the joins.
  EXPECT_EQ(R.MemLog.entries.size(), 1000u);
}

}  // namespace
}  // namespace ploz
