/*
 * Tests flag parsing, defaults, getters and help lines through the public FlagSet interface, then
 * the two text helpers QuoteText and AlignColumns. Most tests run a table of cases, and the syntax
 * and error tables build a new FlagSet and Fields for each case so that no value carries over.
 * Results are checked both in the bound fields and through the getters, since a store has to reach
 * both places.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace ploz {
namespace {

// A small set with each kind of flag, bound to plain fields.
struct Fields {
  // These initial values differ from the registered defaults for up ("" against "4") and hz (0
  // against 1), so a missing SetDefaults shows up in the checks.
  std::string up;
  std::string comment;
  bool debug = false;
  int64_t hz = 0;
};

// The set keeps pointers into f, so f must live as long as the set is parsed or reset.
void AddTestFlags(FlagSet& set, Fields& f) {
  set.String({"up"}, "4", "Upload streams", &f.up);
  set.String({"comment", "c"}, "", "A comment", &f.comment);
  set.Bool({"debug", "d"}, false, "", &f.debug);
  set.Integer({"hz"}, 1, "Samples per second", &f.hz);
  // With no field to look at, its value can only be checked through GetBool.
  set.Bool({"ipv4"}, false, "IPv4");  // unbound
}

// The member defaults repeat those of AddTestFlags, so a case names only what its arguments
// change, and everything left unnamed is checked to have stayed at its default.
struct SyntaxCase {
  std::vector<std::string> args;
  std::string up = "4";
  std::string comment = "";
  bool debug = false;
  int64_t hz = 1;
  std::vector<std::string> rest = {};
  bool ipv4 = false;
};

// Covers one and two dashes, inline and following values, repeated flags where the last one wins,
// and the points where Parse stops. After "run" even "-up" is left in the rest, while a first "--"
// is dropped and a second one kept.
TEST(FlagSetTest, Syntax) {
  const SyntaxCase cases[] = {
      {.args = {}},
      {.args = {"-up", "8"}, .up = "8"},
      {.args = {"--up", "8"}, .up = "8"},
      {.args = {"-up=8"}, .up = "8"},
      {.args = {"--up=8"}, .up = "8"},
      {.args = {"--up="}, .up = ""},
      {.args = {"-up", "-5"}, .up = "-5"},  // a value may itself begin with a dash
      {.args = {"-c", "two words"}, .comment = "two words"},
      {.args = {"--comment=a=b"}, .comment = "a=b"},
      {.args = {"-up", "8", "-up", "9"}, .up = "9"},
      {.args = {"-d"}, .debug = true},
      {.args = {"--debug"}, .debug = true},
      {.args = {"-d=true"}, .debug = true},
      {.args = {"-d", "--debug=false"}, .debug = false},
      {.args = {"-d", "false"}, .debug = true, .rest = {"false"}},  // bools take no next value
      {.args = {"-hz", "5"}, .hz = 5},
      {.args = {"-hz=-2"}, .hz = -2},
      {.args = {"--hz", "+7"}, .hz = 7},
      {.args = {"-ipv4"}, .ipv4 = true},
      {.args = {"run", "-up", "8"}, .rest = {"run", "-up", "8"}},
      {.args = {"-d", "run", "-hz", "3"}, .debug = true, .rest = {"run", "-hz", "3"}},
      {.args = {"-up", "8", "--", "-d"}, .up = "8", .rest = {"-d"}},
      {.args = {"--", "--"}, .rest = {"--"}},
      {.args = {"-", "-d"}, .rest = {"-", "-d"}},
      {.args = {"", "-d"}, .rest = {"", "-d"}},
  };
  for (const SyntaxCase& c : cases) {
    // Puts the argument list into each failure message, as the cases share the same assertions.
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet set;
    Fields f;
    AddTestFlags(set, f);
    // Registration alone does not write the bound fields, so without this call f.up would be ""
    // instead of "4" in the cases that don't set it.
    set.SetDefaults();
    ASSERT_EQ(set.Parse(c.args), std::nullopt);
    EXPECT_EQ(f.up, c.up);
    EXPECT_EQ(f.comment, c.comment);
    EXPECT_EQ(f.debug, c.debug);
    EXPECT_EQ(f.hz, c.hz);
    EXPECT_EQ(set.Args(), c.rest);
    EXPECT_EQ(set.GetBool("ipv4"), c.ipv4);
    // Reads by the short name "c" although some cases set the flag as "comment": both names lead
    // to one value.
    EXPECT_EQ(set.GetString("c"), c.comment);
    EXPECT_EQ(set.GetInteger("hz"), c.hz);
  }
}

// The messages are compared in full. They name the flag with a single dash even when it was given
// with two, as "--speed=3" shows, but "bad flag syntax" quotes the argument unchanged.
TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-speed"}, "flag provided but not defined: -speed"},
      {{"--speed=3"}, "flag provided but not defined: -speed"},
      {{"-D"}, "flag provided but not defined: -D"},
      {{"-up"}, "flag provided but not defined: -up"},
      {{"-comment"}, "flag needs an argument: -comment"},
      {{"-d", "--hz"}, "flag needs an argument: -hz"},
      {{"-hz", "fast"}, "invalid value \"fast\" for flag -hz: not a decimal integer"},
      {{"-hz=1.5"}, "invalid value \"1.5\" for flag -hz: not a decimal integer"},
      {{"-hz", ""}, "invalid value \"\" for flag -hz: not a decimal integer"},
      {{"-hz", "0x10"}, "invalid value \"0x10\" for flag -hz: not a decimal integer"},
      {{"-hz", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -hz: not a decimal integer"},
      {{"-d=yes"}, "invalid boolean value \"yes\" for -d"},
      {{"--debug="}, "invalid boolean value \"\" for -debug"},
      {{"---up"}, "bad flag syntax: ---up"},
      {{"-=8"}, "bad flag syntax: -=8"},
      {{"--=8"}, "bad flag syntax: --=8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet set;
    Fields f;
    // There is no "up" flag in this set, which is why "-up" is expected to be undefined here.
    set.String({"comment", "c"}, "", "", &f.comment);
    set.Bool({"debug", "d"}, false, "", &f.debug);
    set.Integer({"hz"}, 1, "", &f.hz);
    std::optional<Error> err = set.Parse(c.args);
    // Must be an ASSERT, since the next line dereferences err.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.want);
  }
}

TEST(FlagSetTest, InterspersedFlagsStopOnlyAtDoubleDash) {
  FlagSet set;
  Fields f;
  AddTestFlags(set, f);
  set.SetDefaults();
  // "-up" takes "8" and "-d" takes nothing, so "a.json" and "box" remain. The "--" is dropped, and
  // "-c" and "x" after it are kept as plain arguments, leaving comment empty.
  ASSERT_EQ(set.ParseInterspersed({"a.json", "-up", "8", "box", "-d", "--", "-c", "x"}),
            std::nullopt);
  EXPECT_EQ(f.up, "8");
  EXPECT_TRUE(f.debug);
  EXPECT_EQ(f.comment, "");
  EXPECT_EQ(set.Args(), (std::vector<std::string>{"a.json", "box", "-c", "x"}));

  // A bad value is an error here too, even after a plain argument has been accepted.
  std::optional<Error> err = set.ParseInterspersed({"a.json", "-hz", "x"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "invalid value \"x\" for flag -hz: not a decimal integer");
}

TEST(FlagSetTest, SetDefaultsRewritesSharedFields) {
  // Two sets bound to the same fields: setting up the second undoes what
  // the first parsed.
  Fields f;
  FlagSet first, second;
  AddTestFlags(first, f);
  AddTestFlags(second, f);
  first.SetDefaults();
  ASSERT_EQ(first.Parse({"-up", "8", "-c", "x", "-d", "-hz", "9", "-ipv4", "rest"}), std::nullopt);
  // Confirms that the first parse reached the shared fields, so that the reset below has something
  // to undo.
  ASSERT_EQ(f.up, "8");
  second.SetDefaults();
  EXPECT_EQ(f.up, "4");
  EXPECT_EQ(f.comment, "");
  EXPECT_FALSE(f.debug);
  EXPECT_EQ(f.hz, 1);
  // The first set keeps its own reading of the unbound flag.
  EXPECT_TRUE(first.GetBool("ipv4"));
  // Each set holds its own copy of an unbound flag's value, so the first set's "-ipv4" does not
  // appear here.
  EXPECT_FALSE(second.GetBool("ipv4"));

  // Resetting also drops "rest", left in Args() by the first parse.
  first.SetDefaults();
  EXPECT_FALSE(first.GetBool("ipv4"));
  EXPECT_TRUE(first.Args().empty());
}

TEST(FlagSetTest, GettersOfAnotherKindOrNameReadEmpty) {
  FlagSet set;
  Fields f;
  AddTestFlags(set, f);
  // Works without SetDefaults because registration already gives each flag its default as the
  // current value.
  ASSERT_EQ(set.Parse({"-up", "8", "-d"}), std::nullopt);
  // The flag exists and holds "8", but a getter of another kind gives its empty result and does
  // not convert or throw.
  EXPECT_FALSE(set.GetBool("up"));
  EXPECT_EQ(set.GetString("debug"), "");
  EXPECT_EQ(set.GetInteger("up"), 0);
  EXPECT_FALSE(set.GetBool("nosuch"));
}

// Expects registration order, "--" before long names and "-" before one-letter ones, and " value"
// after every name of a flag that is not a bool. The "odd" default shows that quotes, backslashes
// and newlines are escaped, which keeps the help on one line.
TEST(FlagSetTest, HelpLines) {
  FlagSet set;
  set.Bool({"printlog", "l"}, false, "Prints the log.");
  set.Bool({"debug", "d"}, false, "");
  set.String({"comment", "c"}, "", "Include comment.");
  set.String({"machinename"}, "machine1", "A machine name.");
  set.String({"odd"}, "say \"hi\"\\\n", "Odd default.");
  set.Integer({"hz"}, 1, "Frequency.");
  set.Integer({"n"}, 0, "Zero.");
  set.Bool({"help", "h"}, false, "show help", nullptr, /*hidden=*/true);
  EXPECT_EQ(set.HelpLines(), (std::vector<std::string>{
                                 "--printlog, -l\tPrints the log.",
                                 "--debug, -d\t",
                                 "--comment value, -c value\tInclude comment.",
                                 "--machinename value\tA machine name. (default: \"machine1\")",
                                 "--odd value\tOdd default. (default: \"say \\\"hi\\\"\\\\\\n\")",
                                 "--hz value\tFrequency. (default: 1)",
                                 "-n value\tZero. (default: 0)",
                             }));
  // A hidden flag still parses.
  ASSERT_EQ(set.Parse({"-h"}), std::nullopt);
  EXPECT_TRUE(set.GetBool("help"));
}

TEST(QuoteTextTest, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(QuoteText(""), "\"\"");
  EXPECT_EQ(QuoteText("machine1"), "\"machine1\"");
  EXPECT_EQ(QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteText("t\tn\nr\r"), "\"t\\tn\\nr\\r\"");
  // Neither byte has a short escape, so both take the two-digit hex form; 0x7f is the one control
  // character above 0x1f handled this way.
  EXPECT_EQ(QuoteText(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(QuoteText("Zürich"), "\"Zürich\"");
}

// In the second case the widest first cell is "long", so the column is 4 + 2 = 6 wide and "a" gets
// five blanks. The inputs ending in a newline also check that it survives splitting and joining.
TEST(AlignColumnsTest, PadsEachRunOfLinesToItsWidestCellPlusTwo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"no tabs\nat all\n", "no tabs\nat all\n"},
      {"a\tx\nlong\ty\n", "a     x\nlong  y\n"},
      // a line without a tab ends the run; the next run is sized on its own
      {"a\tx\nlong\ty\nHEAD:\nbb\tz\n", "a     x\nlong  y\nHEAD:\nbb  z\n"},
      // the text after the last tab is not padded, an empty cell is
      {"x\t\nabc\tq\n", "x    \nabc  q\n"},
      // a second column runs over the lines that have one
      {"a\tb\tc\naaa\tb\nx\tbbbb\tc\n", "a    b  c\naaa  b\nx    bbbb  c\n"},
      // widths count characters, not bytes
      {"ü\tx\nab\ty", "ü   x\nab  y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignColumns(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace ploz
