#include "core/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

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
        HandleError(Error("disk on fire"), "FATAL");
      },
      testing::ExitedWithCode(1), "^Fatal Error : disk on fire\n$");
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        HandleError(errAPIServersresponse401, kFatal);
      },
      testing::ExitedWithCode(1), "^Fatal Error : API key is invalid\n$");
}

TEST_F(HandleErrorDeathTest, ExitProgramPrintsItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        ExitProgram(R, 3, "Error - No servers returned by the API.");
      },
      testing::ExitedWithCode(3), "^Error - No servers returned by the API.\n$");
}

TEST_F(HandleErrorTest, NonFatalOnlyLogs) {
  for (const char* mode : {"", "DAEMON"}) {
    R.MODE = mode;
    R.MemLog.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        HandleError(Error("Bad status returned by upload. Status returned: 503 x"), "NONFATAL"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << mode;
    ASSERT_EQ(R.MemLog.size(), 1u) << mode;
    EXPECT_TRUE(R.MemLog[0].ends_with("s^Bad^status^returned^by^upload.^Status^returned:^503^x"))
        << R.MemLog[0];
    EXPECT_FALSE(R.FatalError.load());
  }
}

TEST_F(HandleErrorTest, FatalInDaemonModePrintsAndMarksTheTest) {
  R.MODE = "DAEMON";
  testing::internal::CaptureStdout();
  EXPECT_EQ(HandleError(Error("POST https://x/post: Couldn't connect to server"), "FATAL"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fatal Error (DAEMON) : POST https://x/post: Couldn't connect to server\n");
  EXPECT_TRUE(R.FatalError.load());
  EXPECT_TRUE(R.MemLog.empty());
}

TEST_F(HandleErrorTest, UnknownKindOrModeIsIgnored) {
  struct Case {
    const char* mode;
    const char* kind;
  } cases[] = {{"", "fatal"},       {"", ""},
               {"", "WARNING"},     {"DAEMON", "Fatal"},
               {"daemon", "FATAL"}, {"OTHER", "NONFATAL"}};
  for (const Case& c : cases) {
    R.MODE = c.mode;
    testing::internal::CaptureStdout();
    EXPECT_EQ(HandleError(Error("x"), c.kind), 0) << c.mode << "/" << c.kind;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(R.MemLog.empty());
    EXPECT_FALSE(R.FatalError.load());
  }
}

}  // namespace
}  // namespace ploz
