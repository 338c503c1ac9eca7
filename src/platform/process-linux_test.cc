#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace ploz {
namespace {

TEST(RunCommand, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // Blanks, quotes, dollars and a semicolon would all mean something to a shell.
  ErrorOr<CommandOutput> r = RunCommand({"printf", "%s|", "a b", "\"q\"", "$HOME", "x;echo no"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().status, 0);
  EXPECT_EQ(r.value().output, "a b|\"q\"|$HOME|x;echo no|");
}

TEST(RunCommand, StatusAndBothStreamsComeBack) {
  ErrorOr<CommandOutput> r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 3);
  EXPECT_EQ(r.value().output, "out\nerr\n");

  r = RunCommand({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 128 + SIGTERM);
}

TEST(RunCommand, AMissingProgramIsAnError) {
  ErrorOr<CommandOutput> r = RunCommand({"ploz-no-such-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("ploz-no-such-program"), std::string::npos);
  EXPECT_FALSE(RunCommand({}).ok());
}

TEST(RunCommand, TheChildStartsWithoutOurBlockedSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ErrorOr<CommandOutput> r = RunCommand({"sh", "-c", "kill -TERM $$; sleep 5; echo survived"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 128 + SIGTERM) << r.value().output;
}

// The body of the child that the RunSelf tests start: this test program
// again, filtered to this one test, told what to do by the environment.
// In an ordinary run of the suite it has nothing to do.
TEST(RunSelfChild, Body) {
  const char* role = std::getenv("PLOZ_RUN_SELF_CHILD");
  if (!role) GTEST_SKIP() << "runs only as the child of the RunSelf tests";
  const std::string r = role;
  if (r == "stdin") {
    char c;
    // Standard input is /dev/null: at its end at once, never waiting.
    _exit(::read(0, &c, 1) == 0 ? 7 : 9);
  }
  if (r == "signal") ::raise(SIGTERM);
  if (r == "parent") {
    EndWithParent(static_cast<int>(::getppid()));
    _exit(4);
  }
  if (r == "gone") {
    // A parent that is not ours: as if ours had ended before the call.
    EndWithParent(static_cast<int>(::getppid()) + 1);
    _exit(4);
  }
  _exit(99);
}

int RunChild(const std::string& role) {
  ErrorOr<int> r = RunSelf({"/proc/self/exe", "--gtest_filter=RunSelfChild.Body"},
                           {"PLOZ_RUN_SELF_CHILD=" + role});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : -1;
}

TEST(RunSelf, RunsThisProgramWithTheExtraEnvironmentAndReportsHowItEnded) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const struct {
    const char* role;
    int status;
  } cases[] = {
      {"stdin", 7},
      // Unblocked and at its default action in the child, whatever we set.
      {"signal", 128 + SIGTERM},
      {"parent", 4},
      {"gone", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(RunChild(c.role), c.status) << c.role;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(RunSelf({}, {}).ok());
}

TEST(ExecutablePath, NamesThisTestProgram) {
  ErrorOr<std::string> p = ExecutablePath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().front(), '/');
  EXPECT_TRUE(std::filesystem::equivalent(p.value(), "/proc/self/exe"));
}

}  // namespace
}  // namespace ploz
