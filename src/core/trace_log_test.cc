/*
 * Checks the trace log by capturing both standard streams around a few calls and comparing the
 * text. The switches behind the log are process-wide and outlive a test, so the tests that depend
 * on one set the flag and call InitTraceLog or Daemoninit themselves before capturing.
 */
#include "core/trace_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/runtime.h"

namespace ploz {
namespace {

// Date and time as the trace log writes them, local time.
const std::string kStamp = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

struct Captured {
  std::string out;
  std::string err;
};

// Runs f with both streams redirected and returns what each received. The init calls stay outside
// f, so only the lines under test are collected.
template <typename F>
Captured Capture(F f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

class TraceLogTest : public testing::Test {
 protected:
  TraceLogTest() : R(NewRuntime()) {}
  PlozAppRuntime& R;
};

TEST_F(TraceLogTest, VerboseLinesCarryFileAndLine) {
  R.DebugEnabled = true;
  InitTraceLog(R);
  int line = 0;
  Captured c = Capture([&] {
    // Gives the line of the TraceStart call just below. The calls must stay on consecutive lines,
    // since the expected text counts up from here to line + 3.
    line = __LINE__ + 1;
    TraceStart("ploz", "APIauth");
    TraceDone("ploz", "APIauth");
    TraceInfo("ploz", "postDATA", "POST Response code = 200");
    TraceWarn("ploz", "PushResultstoServer", "Unable to push results to the server");
  });
  const std::string where = "trace_log_test.cc:";
  // In the raw strings \n stays a backslash and an n, which the regular expression itself reads as
  // a line feed.
  std::string want =
      "TRACE: " + kStamp + where + std::to_string(line) + R"(: ploz : APIauth : Started\n)" +
      "TRACE: " + kStamp + where + std::to_string(line + 1) + R"(: ploz : APIauth : Completed\n)" +
      "TRACE: " + kStamp + where + std::to_string(line + 2) +
      R"(: ploz : postDATA : Info : POST Response code = 200\n)" + "WARNING: " + kStamp + where +
      std::to_string(line + 3) +
      R"(: ploz : PushResultstoServer : Info : Unable to push results to the server\n)";
  // regex_match must cover the whole output, so a missing, extra or reordered line fails as well.
  EXPECT_TRUE(std::regex_match(c.out, std::regex(want))) << c.out;
  EXPECT_EQ(c.err, "");
  EXPECT_TRUE(TraceVerbose());
}

// Trace texts carry server replies and addresses: their control and escape
// bytes reach the terminal escaped; a tab stays.
TEST_F(TraceLogTest, OutsideControlBytesAreEscaped) {
  R.DebugEnabled = true;
  InitTraceLog(R);
  Captured c = Capture([] {
    // The line feed before INFO would start a line that looks like a separate entry; escaped, it
    // stays within this one. The bytes c2 9b are the UTF-8 form of the control character U+009B,
    // and come out as two escapes.
    TraceInfo("ploz", "APIservers", "loc \x1b]0;owned\x07\tnext\nINFO: forged\xc2\x9b");
    TraceWarn("ploz", "HttpDo", "\x1b[2J");
  });
  EXPECT_NE(c.out.find("Info : loc \\x1b]0;owned\\x07\tnext\\x0aINFO: forged\\xc2\\x9b\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("Info : \\x1b[2J\n"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find('\x1b'), std::string::npos);
}

TEST_F(TraceLogTest, NothingWithoutDebug) {
  // Switching on first proves that the second InitTraceLog really turns the log off, rather than
  // finding it off from the start.
  R.DebugEnabled = true;
  InitTraceLog(R);
  R.DebugEnabled = false;
  InitTraceLog(R);  // a new test starts the log afresh at error level
  Captured c = Capture([] {
    TraceStart("ploz", "APIauth");
    TraceDone("ploz", "APIauth");
    TraceInfo("ploz", "APIauth", "x");
    TraceWarn("ploz", "APIauth", "x");
  });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(TraceVerbose());
}

TEST_F(TraceLogTest, DaemonConsoleLoggers) {
  R.Flags().PrintLog = true;
  Daemoninit(R);
  Captured c = Capture([] {
    StdLog("Connected to control server");
    ErrLog("Connection lost");
  });
  EXPECT_TRUE(std::regex_match(c.out, std::regex(kStamp + "Connected to control server\n")))
      << c.out;
  EXPECT_TRUE(std::regex_match(c.err, std::regex(kStamp + "Connection lost\n"))) << c.err;

  // A second Daemoninit has to silence both loggers again, as the flag is only read there.
  R.Flags().PrintLog = false;
  Daemoninit(R);
  c = Capture([] {
    StdLog("a");
    ErrLog("b");
  });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
}

// No init call is needed, because DefaultLog writes unconditionally. The message has no line feed,
// yet the pattern requires one at the end.
TEST_F(TraceLogTest, DefaultLoggerLayout) {
  int line = 0;
  Captured c = Capture([&] {
    line = __LINE__ + 1;
    DefaultLog("Service installed");
  });
  EXPECT_TRUE(std::regex_match(c.err, std::regex("TRACE: " + kStamp + "trace_log_test.cc:" +
                                                 std::to_string(line) + ": Service installed\n")))
      << c.err;
}

}  // namespace
}  // namespace ploz
