/*
 * Runs EscapeForLog over a table of inputs and limits, including an input exactly as long as its
 * limit, which gets no dots.
 */
#include "daemon/log_escape.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

TEST(DaemonLogEscape, EscapesControlAndHighBytesAndCuts) {
  struct Case {
    // A std::string can carry the zero byte, where a C string would end.
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"ping\n", 256, "ping\\n"},
      {"a\tb\rc\\d", 256, "a\\tb\\rc\\\\d"},
      {std::string("\x1b[2J\x00\x7f\xff", 7), 256, "\\x1b[2J\\x00\\x7f\\xff"},
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"", 3, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeForLog(c.in, c.max), c.out) << c.in;
  }
}

}  // namespace
}  // namespace ploz
