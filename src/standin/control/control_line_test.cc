/*
 * Runs a table of received lines through ParseControlLine and checks the kind and both names,
 * pinning that white space inside a pong is ignored while letter case decides between pong and
 * keep-alive.
 */
#include "standin/control/control_line.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(ControlLineTest, Kinds) {
  struct Case {
    // A new row with a \x escape needs a non-hex character after it, as the m in "de\x01mo", or
    // the escape swallows more digits.
    std::string line;
    ControlKind kind;
    std::string user;
    std::string machine;
  } cases[] = {
      {"login\tdemo\tmachine1", ControlKind::kLogin, "demo", "machine1"},
      {"login\tdemo\tmy machine\r", ControlKind::kLogin, "demo", "my machine"},
      {"login\t\tmachine1", ControlKind::kOther, "", ""},
      {"login\tdemo\t", ControlKind::kOther, "", ""},
      {"login\tdemo", ControlKind::kOther, "", ""},
      {"login\tdemo\tm\tx", ControlKind::kOther, "", ""},
      {"login\tde\x01mo\tm", ControlKind::kOther, "", ""},
      {"login demo m", ControlKind::kOther, "", ""},
      {"pong", ControlKind::kPong, "", ""},
      {" p o n g\r", ControlKind::kPong, "", ""},
      {"Pong", ControlKind::kKeepAlive, "", ""},
      {"PONG", ControlKind::kOther, "", ""},
      {"", ControlKind::kEmpty, "", ""},
      {" \t\r", ControlKind::kEmpty, "", ""},
      {"start", ControlKind::kOther, "", ""},
  };
  for (const auto& c : cases) {
    ControlLine l = ParseControlLine(c.line);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    // A malformed login must leave no partial result: "login\tdemo\t" expects an empty user, not
    // "demo".
    EXPECT_EQ(l.user, c.user) << c.line;
    EXPECT_EQ(l.machine, c.machine) << c.line;
  }
}

}  // namespace
}  // namespace standin
