#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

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

TEST(ExecutablePath, NamesThisTestProgram) {
  ErrorOr<std::string> p = ExecutablePath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().front(), '/');
  EXPECT_TRUE(std::filesystem::equivalent(p.value(), "/proc/self/exe"));
}

}  // namespace
}  // namespace ploz
