#include "daemon/agent_test_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/runtime.h"
#include "core/settings.h"
#include "daemon/recording_logs_testing.h"

namespace ploz {
namespace {

// The child that the TestInChild cases start: this test program again,
// filtered to this one test, as the agent's file would be. Its role comes
// from the environment; in an ordinary run of the suite it does nothing.
TEST(AgentTestChild, Body) {
  const char* role = std::getenv("PLOZ_TEST_CHILD_ROLE");
  if (!role) GTEST_SKIP() << "runs only as the child of the TestInChild cases";
  // The agent named in the environment is the process that started us.
  if (GetSettings().AgentTestOf != static_cast<int>(::getppid())) _exit(98);
  const std::string r = role;
  if (r == "passed") _exit(0);
  if (r == "failed") _exit(1);
  if (r == "ended") _exit(2);
  if (r == "crashed") ::raise(SIGKILL);
  _exit(99);
}

TEST(TestInChild, OnlyACleanExitIsAPassedTestAndOddEndingsAreLogged) {
  const struct {
    const char* role;
    bool failed;
    const char* logged;  // empty: nothing
  } cases[] = {
      {"passed", false, ""},
      // The child logged its own fatal error already.
      {"failed", true, ""},
      // Ended its process early (a test step that exits): the agent goes on.
      {"ended", true, "E: The test process ended with status 2"},
      {"crashed", true, "E: The test process ended with status 137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    PlozAppRuntime R;
    R.ProcessArgs = {"/proc/self/exe", "--gtest_filter=AgentTestChild.Body"};
    RecordingLogs logs;
    ::setenv("PLOZ_TEST_CHILD_ROLE", c.role, 1);
    const bool failed = TestInChild(logs)(R);
    ::unsetenv("PLOZ_TEST_CHILD_ROLE");
    EXPECT_EQ(failed, c.failed);
    std::vector<std::string> lines = logs.Lines();
    if (*c.logged) {
      EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

TEST(TestInChild, AChildThatCannotStartIsAFailedTest) {
  PlozAppRuntime R;  // no arguments to start it with
  RecordingLogs logs;
  EXPECT_TRUE(TestInChild(logs)(R));
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("E: Cannot start the test: ", 0), 0u) << logs.Lines()[0];
}

}  // namespace
}  // namespace ploz
