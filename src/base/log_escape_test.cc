#include "base/log_escape.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

// Both protocol-line forms: the log's form names line ends, tabs and the
// backslash; the every-byte form writes them in hex like any other.
TEST(LogEscape, EscapesControlAndHighBytesAndCuts) {
  struct Case {
    std::string in;
    size_t max;
    std::string forLog;
    std::string everyByte;
  } cases[] = {
      {"ping\n", 256, "ping\\n", "ping\\x0a"},
      {"a\tb\rc\\d", 256, "a\\tb\\rc\\\\d", "a\\x09b\\x0dc\\x5cd"},
      {"login\tdemo\tlab-1", 200, "login\\tdemo\\tlab-1", "login\\x09demo\\x09lab-1"},
      {std::string("\x1b[2J\x00\x7f\xff", 7), 256, "\\x1b[2J\\x00\\x7f\\xff",
       "\\x1b[2J\\x00\\x7f\\xff"},
      {"S\xc3\xa3o", 200, "S\\xc3\\xa3o", "S\\xc3\\xa3o"},
      {"abcdef", 3, "abc...", "abc..."},
      {"abc", 3, "abc", "abc"},
      {"", 3, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeForLog(c.in, c.max), c.forLog) << c.in;
    EXPECT_EQ(EscapeEveryByte(c.in, c.max), c.everyByte) << c.in;
  }
}

}  // namespace
}  // namespace ploz

namespace ploz {
namespace {

TEST(OutsideTextEscape, ControlAndC1BytesAndBrokenUtf8AreEscapedReadableTextIsKept) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Sydney", "Sydney"},
      {"S\xc3\xa3o Paulo", "S\xc3\xa3o Paulo"},                  // UTF-8 letters stay
      {"\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac"},  // three-byte sequences
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},                // OSC window title
      {"\x1b[2Jgone", "\\x1b[2Jgone"},                           // clear screen
      {"a\rb\nc\td\x7f", "a\\x0db\\x0ac\\x09d\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},  // C1 CSI as UTF-8
      {"\x9b"
       "31m",
       "\\x9b31m"},                         // C1 CSI as a lone byte
      {"caf\xe9", "caf\\xe9"},              // Latin-1
      {"\xe6\x9d", "\\xe6\\x9d"},           // cut-off sequence
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"{\\\"k\\\":1}", "{\\\"k\\\":1}"},   // backslashes stay
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeOutsideText(c.in), c.out) << c.in;
  EXPECT_EQ(EscapeOutsideText("a\tb\x1b\n", "\t"), "a\tb\\x1b\\x0a");
}

TEST(OutsideTextEscape, InvalidUtf8IsReplacedOncePerIllFormedPart) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Z\xfcrich", "Z" + r + "rich"},
      {"S\xc3\xa3o", "S\xc3\xa3o"},
      {"\xe6\x9d", r},  // one truncated sequence, one replacement
      {"\xe6\x9d"
       "x",
       r + "x"},
      {"\xc0\xaf", r + r},                  // overlong: neither byte starts a sequence
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ploz
