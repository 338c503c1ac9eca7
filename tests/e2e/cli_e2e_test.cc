// The command line as a user meets it: the real binary, no service needed.
// Every case here ends before the first step, so nothing leaves the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

// Each test hands an argument list to e2e::RunProcess and compares the exit status and the
// captured text. The status depends on the kind of ending: 0 for the version line and for a usage
// error, 3 for an unknown help topic, 2 for a credentials file that cannot be used. The tests
// share no state; the credentials cases write their own files to a temporary directory and start
// the binary there.
TEST(CliE2E, VersionLine) {
  e2e::ProcessResult r = e2e::RunProcess(PLOZCLI_BIN, {"-v"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "Plozcli version 0.1 - 13-Dec-2016\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliE2E, UsageErrorShowsHelpAndExitsZero) {
  // The first element names its type so that the braced list has one to deduce; the bare braces
  // after it follow that type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-hz", "often"}, {"--no-such-flag"}}) {
    e2e::ProcessResult r = e2e::RunProcess(PLOZCLI_BIN, args);
    EXPECT_EQ(r.exitStatus, 0) << args[0];
    // Help after an error still goes to standard output. Only its start and end are compared, so
    // the options listed in between can change without touching this test.
    EXPECT_TRUE(
        r.out.starts_with("Incorrect Usage.\n"
                          "\n"
                          "NAME:\n"
                          "   Plozcli - Test network speed\n"
                          "\n"
                          "USAGE:\n"
                          "   plozcli [global options] command [command options] "
                          "[arguments...]\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("   --version, -v              print the version\n")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// W resolves to daemonmode, so its help carries the full command name. An unknown topic is
// reported on standard error alone.
TEST(CliE2E, HelpTopics) {
  e2e::ProcessResult known = e2e::RunProcess(PLOZCLI_BIN, {"help", "W"});
  EXPECT_EQ(known.exitStatus, 0);
  EXPECT_TRUE(known.out.starts_with("NAME:\n   plozcli daemonmode - run in daemonmode\n"))
      << known.out;

  e2e::ProcessResult unknown = e2e::RunProcess(PLOZCLI_BIN, {"help", "upload"});
  EXPECT_EQ(unknown.exitStatus, 3);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "No help topic for 'upload'\n");
}

TEST(CliE2E, CredentialsFileFailuresExitTwo) {
  e2e::TempDir dir;
  // The expected messages contain the working directory as the child sees it, with symbolic links
  // resolved, so the temporary path is resolved the same way first.
  const std::string cwd = fs::canonical(dir.path()).string();
  auto write = [&](const std::string& name, const std::string& contents) {
    std::ofstream(fs::path(cwd) / name) << contents;
  };
  write("number.json", R"({"uname": 7, "upassword": "pw"})");
  write("nopass.json", R"({"uname": "ann"})");
  fs::create_directory(fs::path(cwd) / "adir");

  // A relative name is reported twice when missing, as given and under the working directory. In
  // the nopass.json case the -uname flag does not make up for the missing password.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-authfile", "missing.json"},
       "Unable to find authfile. Paths searched: missing.json " + cwd + "/missing.json\n"},
      {{"--authfile=number.json"}, "Unable to read uname in JSON from file.\nnot a string\n"},
      {{"-authfile", "nopass.json", "-uname", "flaguser"},
       "Unable to read upassword in JSON from file.\nkey 'upassword' not found\n"},
      {{"-authfile", cwd + "/adir"},
       "Unable to read file.\nError returned : " + cwd + "/adir: not a regular file\n"},
      // the daemon command reads the file before anything else as well
      {{"daemonmode", "number.json", "m1", "-authfile", "number.json"},
       "Unable to read uname in JSON from file.\nnot a string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    e2e::ProcessResult r = e2e::RunProcess(PLOZCLI_BIN, c.args, {}, std::chrono::seconds(30), cwd);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, c.out);
  }

  // The document breaks off after the colon. Only the fixed prefix is compared, as the rest is the
  // detail of the parse error.
  write("broken.json", "{\"uname\": ");
  e2e::ProcessResult r =
      e2e::RunProcess(PLOZCLI_BIN, {"-authfile", "broken.json"}, {}, std::chrono::seconds(30), cwd);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_TRUE(r.out.starts_with("Unable to read JSON from file.\nError returned : ")) << r.out;
}

}  // namespace
