#include "core/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/runtime.h"

namespace ploz {
namespace {

class HandleErrorTest : public testing::Test {
 protected:
  HandleErrorTest() : R(NewRuntime()) {}
  PlozAppRuntime& R;
};

using HandleErrorDeathTest = HandleErrorTest;

TEST_F(HandleErrorDeathTest, FatalInNormalRunPrintsAndExitsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard output is sent to standard error so the death test can see it.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        HandleError(R, Error("disk on fire"), kFatal);
      },
      testing::ExitedWithCode(1), "^Fatal Error : disk on fire\n$");
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        HandleError(R, errAPIServersresponse401, kFatal);
      },
      testing::ExitedWithCode(1), "^Fatal Error : API key is invalid\n$");
}

TEST_F(HandleErrorDeathTest, ExitProgramWritesItsLinesAsGivenAndEndsWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int status;
    std::vector<std::string> lines;
    const char* shown;  // standard output, as a pattern
  };
  const Case cases[] = {
      {3,
       {"Error - No servers returned by the API."},
       "^Error - No servers returned by the API.\n$"},
      // The resolver's text goes out as it came (the caller decides).
      {1, {"Error", "lookup h\x01st: no such host"}, "^Error\nlookup h\x01st: no such host\n$"},
      {2,
       {"Unable to read uname in JSON from file.", "not a string"},
       "^Unable to read uname in JSON from file.\nnot a string\n$"},
      {1, {}, "^$"},  // the probes' silent stops
      {0, {}, "^$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          dup2(STDERR_FILENO, STDOUT_FILENO);
          ExitProgram(c.status, c.lines);
        },
        testing::ExitedWithCode(c.status), c.shown)
        << c.status;
  }
}

// The endings a fatal error's code asks for; the first three end an agent's
// test child too, a result file that cannot be written only in a normal run.
TEST_F(HandleErrorDeathTest, AFatalErrorsCodeChoosesItsEnding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Error err;
    const char* mode;
    int status;
    const char* shown;  // standard output (and error), as a pattern
  };
  const Case cases[] = {
      {Error(ErrorCode::kServiceRefusal, "\x1b[2Jgone"), "", 1, "^API Response : .x1b.2Jgone\n$"},
      {Error(ErrorCode::kServiceRefusal, "no"), "DAEMON", 1, "^API Response : no\n$"},
      {Error(ErrorCode::kNoServers, "Error - No servers returned by the API."), "DAEMON", 3,
       "^Error - No servers returned by the API.\n$"},
      {Error(ErrorCode::kAborted, "Error\nlookup h\x01st: no such host"), "", 1,
       "^Error\nlookup h.x01st: no such host\n$"},
      {Error(ErrorCode::kAborted, ""), "DAEMON", 1, "^$"},  // the probes' silent stops
      {Error(ErrorCode::kResultNotWritten, "Cannot write results.json: No space"), "", 1,
       "^Cannot write results.json: No space\n$"},
      {Error(ErrorCode::kTimedOut, "slow"), "", 1, "^Fatal Error : slow\n$"},
  };
  for (const Case& c : cases) {
    R.MODE = c.mode;
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          dup2(STDERR_FILENO, STDOUT_FILENO);
          HandleError(R, c.err, kFatal);
          std::exit(0);
        },
        testing::ExitedWithCode(c.status), c.shown)
        << c.err.message() << " " << c.mode;
  }
}

TEST_F(HandleErrorTest, AResultFileThatCannotBeWrittenOnlyFailsAnAgentsTest) {
  R.MODE = "DAEMON";
  testing::internal::CaptureStdout();
  HandleError(R, Error(ErrorCode::kResultNotWritten, "Cannot write results.csv: x"), kFatal);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fatal Error (DAEMON) : Cannot write results.csv: x\n");
  EXPECT_TRUE(R.FatalError.load());
}

// Only "DAEMON" keeps the process through a fatal error; a mode this build
// never sets is a normal run, so no report is lost.
TEST_F(HandleErrorDeathTest, AnyOtherModeIsANormalRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* mode : {"daemon", "OTHER", "DAEMON "}) {
    R.MODE = mode;
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          dup2(STDERR_FILENO, STDOUT_FILENO);
          HandleError(R, Error("x"), kFatal);
        },
        testing::ExitedWithCode(1), "^Fatal Error : x\n$")
        << mode;
  }
}

TEST_F(HandleErrorTest, NonFatalOnlyLogs) {
  for (const char* mode : {"", "DAEMON", "OTHER"}) {
    R.MODE = mode;
    R.MemLog.entries.clear();
    testing::internal::CaptureStdout();
    HandleError(R, Error("Bad status returned by upload. Status returned: 503 x"), kNonFatal);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << mode;
    ASSERT_EQ(R.MemLog.entries.size(), 1u) << mode;
    EXPECT_TRUE(
        R.MemLog.entries[0].ends_with("s^Bad^status^returned^by^upload.^Status^returned:^503^x"))
        << R.MemLog.entries[0];
    EXPECT_FALSE(R.FatalError.load());
  }
}

TEST_F(HandleErrorTest, FatalInDaemonModePrintsAndMarksTheTest) {
  R.MODE = "DAEMON";
  testing::internal::CaptureStdout();
  HandleError(R, Error("POST https://x/post: Couldn't connect to server"), kFatal);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fatal Error (DAEMON) : POST https://x/post: Couldn't connect to server\n");
  EXPECT_TRUE(R.FatalError.load());
  EXPECT_TRUE(R.MemLog.entries.empty());
}

// Error texts can hold a server's address or words: shown escaped.
TEST_F(HandleErrorTest, FatalMessagesShowOutsideControlBytesEscaped) {
  R.MODE = "DAEMON";
  testing::internal::CaptureStdout();
  HandleError(R, Error("GET http://\x1b]0;x\x07/: Couldn't connect"), kFatal);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fatal Error (DAEMON) : GET http://\\x1b]0;x\\x07/: Couldn't connect\n");
}

}  // namespace
}  // namespace ploz
