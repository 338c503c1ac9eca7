// The command line as a user meets it: the real binary. Every case here
// ends before the first step, so nothing reaches the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

const std::string kAppUsage =
    "NAME:\n"
    "   Plozcli - Test network speed\n"
    "\n"
    "USAGE:\n"
    "   plozcli [global options] command [command options] [arguments...]\n";
const std::string kDaemonUsage =
    "NAME:\n"
    "   plozcli daemonmode - run in daemonmode\n"
    "\n"
    "USAGE:\n"
    "   plozcli daemonmode [command options] [arguments...]\n";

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

// A usage error, of the parser or of a value that would make the test
// measure nothing or drop its result: the parser's words on standard
// error, the help on standard output, status 2, and no request at all.
TEST(CliE2E, UsageErrorShowsHelpAndExitsTwoBeforeAnyRequest) {
  e2e::Standin s;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string helpHead;
  } cases[] = {
      {{"-hz", "often"}, "invalid value \"often\" for flag -hz: not a decimal integer", kAppUsage},
      {{"-donw", "2"}, "flag provided but not defined: -donw", kAppUsage},
      {{"-down", "abc"}, "invalid value \"abc\" for flag -down: not a decimal integer", kAppUsage},
      {{"-downloadtime", "abc"},
       "invalid value \"abc\" for flag -downloadtime: not a decimal integer",
       kAppUsage},
      {{"-up", "0", "-down", "0"},
       "invalid value \"0\" for flag -down: the download test would run no stream",
       kAppUsage},
      {{"-o", "xml"},
       "invalid value \"xml\" for flag -output: not default, json or csv",
       kAppUsage},
      {{"--perserver", "0"},
       "invalid value \"0\" for flag -perserver: no test would run a stream",
       kAppUsage},
      {{"--perserver", "many"},
       "invalid value \"many\" for flag -perserver: not a decimal integer",
       kAppUsage},
      {{"W", "creds.json", "-up"}, "flag needs an argument: -up", kDaemonUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    e2e::ProcessResult r = e2e::RunPlozcli(s, c.args, {}, std::chrono::seconds(30));
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_TRUE(r.out.starts_with("Incorrect Usage.\n\n" + c.helpHead)) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.helpHead == kAppUsage
                                    ? "   --version, -v              print the version\n"
                                    : "   --ipv6                     IPv6\n"))
        << r.out;
  }
  EXPECT_EQ(e2e::ReadFile(s.stateDir() + "/state/requests.log"), "");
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
