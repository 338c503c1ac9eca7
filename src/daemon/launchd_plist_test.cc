/*
 * Checks the property list in three ways: the escaping alone, the order of the pieces in the
 * generated text, and a round trip through Python's plistlib. The round trip is skipped where
 * python3 cannot import that module.
 */
#include "daemon/launchd_plist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.h"

namespace ploz {
namespace {

TEST(LaunchdPlist, XmlSpecialCharactersBecomeReferences) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},       {"a&b", "a&amp;b"},
      {"<tag>", "&lt;tag&gt;"}, {"it's \"q\"", "it&#39;s &quot;q&quot;"},
      {"&amp;", "&amp;amp;"},
  };
  // The last case shows that references already in the input get no special treatment: "&amp;"
  // becomes "&amp;amp;", so a reader gets back the five characters and not a lone ampersand.
  for (const Case& c : cases) EXPECT_EQ(XmlEscape(c.in), c.out) << c.in;
}

TEST(LaunchdPlist, KeysInOrderAndOneStringPerArgument) {
  const std::string t = LaunchdPlist(
      "PlozCLIService", {"/usr/local/bin/plozcli", "daemonmode", "/etc/c.json", "lab"});
  EXPECT_EQ(LaunchdPlistPath("PlozCLIService"), "/Library/LaunchDaemons/PlozCLIService.plist");
  size_t at = 0;
  for (const char* piece : {"<plist version='1.0'>",
                            "<key>Label</key>",
                            "<string>PlozCLIService</string>",
                            "<key>ProgramArguments</key>",
                            "<array>",
                            "<string>/usr/local/bin/plozcli</string>",
                            "<string>daemonmode</string>",
                            "<string>/etc/c.json</string>",
                            "<string>lab</string>",
                            "</array>",
                            "<key>SessionCreate</key>",
                            "<false/>",
                            "<key>KeepAlive</key>",
                            "<true/>",
                            "<key>RunAtLoad</key>",
                            "<false/>",
                            "<key>Disabled</key>",
                            "<false/>",
                            "</dict>",
                            "</plist>"}) {
    // Each search starts one past the start of the previous match, so the pieces must occur in
    // this order and the same "<false/>" cannot satisfy two entries.
    size_t found = t.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " after " << at << " in\n" << t;
    at = found + 1;
  }
  EXPECT_EQ(t.find("UserName"), std::string::npos);
  EXPECT_EQ(t.find("WorkingDirectory"), std::string::npos);
}

// A property-list reader gives the awkward values back unchanged.
TEST(LaunchdPlist, APropertyListReaderGetsTheValuesBack) {
  if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with plistlib is not installed";
  }
  // Together the arguments hold all five escaped characters. The last also holds a ready-made
  // reference and "$HOME", which must both come back as literal text.
  const std::vector<std::string> args = {"/opt/a & b/plozcli", "daemonmode", "/etc/<c>.json",
                                         "lab 'one'", "50% \"x\" $HOME &amp;"};
  const std::string path = "/tmp/ploz-plist-" + std::to_string(::getpid()) + ".plist";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before python3 opens it.
  std::ofstream(path) << LaunchdPlist("Ploz&Label", args);
  ErrorOr<CommandOutput> r =
      RunCommand({"python3", "-c",
                  "import plistlib, sys\n"
                  "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                  "print(list(d.keys()))\n"
                  "print(d['Label'])\n"
                  "for a in d['ProgramArguments']: print(a)\n"
                  "print(d['SessionCreate'], d['KeepAlive'], d['RunAtLoad'], d['Disabled'])\n",
                  path});
  // Removed before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().status, 0) << r.value().output;
  std::string want =
      "['Label', 'ProgramArguments', 'SessionCreate', 'KeepAlive', 'RunAtLoad', 'Disabled']\n"
      "Ploz&Label\n";
  for (const std::string& a : args) want += a + "\n";
  // Python prints the booleans in the order SessionCreate, KeepAlive, RunAtLoad, Disabled.
  want += "False True False False\n";
  EXPECT_EQ(r.value().output, want);
}

}  // namespace
}  // namespace ploz
