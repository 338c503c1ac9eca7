#include "app/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "app/steps.h"
#include "core/runtime.h"
#include "core/settings.h"

namespace ploz {
namespace {

// The 24 user flags as the help screens show them: every name cell padded to
// the widest ("   --comment value, -c value") plus two.
const std::string kUserFlagLines =
    "   --debug, -d                \n"
    "   --printlog, -l             Prints the log on the screen.\n"
    "   --uname value              Your Merovell username - OPTIONAL.\n"
    "   --upassword value          Your Merovell password - OPTIONAL.\n"
    "   --machinename value        A machine name for the daemon mode. (default: \"machine1\")\n"
    "   --apikey value             Your Merovell API Key - OPTIONAL.\n"
    "   --up value                 Number of streams to use for upload tests (default: \"4\")\n"
    "   --uploadtime value         Time limit to end the upload test in. (default: \"15\")\n"
    "   --down value               Number of streams to use for download tests. (default: \"6\")\n"
    "   --hz value                 The frequency (in hz) at which speed samples are to be taken. "
    "(default: 1)\n"
    "   --downloadtime value       Time limit to end the download test in. (default: \"15\")\n"
    "   --perserver value          The number of streams per server. (default: \"3\")\n"
    "   --totalstreams value       The total number of streams to use for the speedtests - "
    "OPTIONAL (default: \"X\")\n"
    "   --comment value, -c value  Include comment with test result.\n"
    "   --output value, -o value   Specify type of output . 'json' and 'csv' are currently "
    "supported. (default: \"default\")\n"
    "   --upload-only              Performs the Upload test only.\n"
    "   --download-only            Performs the Download test only.\n"
    "   --daemon                   Runs the Merovell client in daemon mode.\n"
    "   --daemon-cmd value         Daemon sub command install, uninstall.\n"
    "   --authfile value           A json file containing username and password for "
    "authentication.\n"
    "   --platform value           Specify a platform (GPRS, 3G, 4G, WiFi, Wireless, Satellite, "
    "DSL, Cable, Fiber, Unsure). (default: \"Unsure\")\n"
    "   --latlong value            Specify a latitude longitude of the region to select servers "
    "from. In the form -latlong a,b\n"
    "   --ipv4                     IPv4\n"
    "   --ipv6                     IPv6\n";

// The host comes from the settings, as in the code under test, so a changed setting does not break
// the comparison. The program name in the NAME part is fixed; helpName appears in the USAGE part
// alone.
std::string AppHelp(const std::string& helpName) {
  return "NAME:\n"
         "   Plozcli - Test network speed\n"
         "\n"
         "USAGE:\n"
         "   " +
         helpName +
         " [global options] command [command options] [arguments...]\n"
         "\n"
         "VERSION:\n"
         "   0.1 - 13-Dec-2016\n"
         "\n"
         "AUTHOR(S):\n"
         "   Merovell <" +
         GetSettings().ResultsSiteHost +
         "> \n"
         "\n"
         "COMMANDS:\n"
         "     daemonmode, W  run in daemonmode\n"
         "     help, h        Shows a list of commands or help for one command\n"
         "\n"
         "GLOBAL OPTIONS:\n" +
         kUserFlagLines +
         "   --help, -h                 show help\n"
         "   --version, -v              print the version\n";
}

// Has no line for --help, since the daemon command registers that flag as hidden. It is built from
// kUserFlagLines at start-up and therefore has to be defined after it.
const std::string kDaemonHelp =
    "NAME:\n"
    "   plozcli daemonmode - run in daemonmode\n"
    "\n"
    "USAGE:\n"
    "   plozcli daemonmode [command options] [arguments...]\n"
    "\n"
    "OPTIONS:\n" +
    kUserFlagLines;

// Compared as a whole with the recorded names, so a missing, extra or reordered step fails the
// test.
const std::vector<std::string> kFullTest = {"APIauth",
                                            "APIservers",
                                            "StartSpeedTestDownload",
                                            "StartSpeedTestUpload",
                                            "PushResultstoServer",
                                            "Results"};

class CommandLineTest : public ::testing::Test {
 protected:
  struct Outcome {
    // Neither 0 nor 3, so a status that was never stored cannot pass for a real one.
    int status = -1;
    std::string out;
    std::string err;
  };

  void SetUp() override {
    // A new runtime for each test keeps flag values and mode marks from leaking into the next one.
    R = &NewRuntime();
    RegisterSteps(*R);
    // Swapping the actions after registration keeps the real step names, so the command line still
    // has to ask for names that exist. Each recorder holds its own copy of the name.
    for (Plozmethod& m : R->regDmethods) {
      m.Action = [this, name = m.Name](PlozAppRuntime&) { steps.push_back(name); };
    }
  }

  // Runs the command line with args after the program name.
  Outcome RunCli(std::vector<std::string> args, std::string program = "plozcli") {
    args.insert(args.begin(), program);
    Outcome o;
    // Both captures start before the call and are fetched after it. GoogleTest allows one capture
    // per stream at a time, so each run must collect both before the next starts.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.status = RunCommandLine(*R, args, [this](PlozAppRuntime&) { ++daemonized; });
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
  }

  PlozAppRuntime* R = nullptr;
  // RunCli does not reset this or the daemon counter; a test that runs several lines and compares
  // steps clears it in between.
  std::vector<std::string> steps;
  int daemonized = 0;
};

// Covers the flag and the command under both names. In the last line, "8" is consumed as the value
// of -up, so parsing goes on and reaches --h.
TEST_F(CommandLineTest, HelpScreen) {
  const std::vector<std::vector<std::string>> asks = {
      {"-h"}, {"--help"}, {"help"}, {"h"}, {"-up", "8", "--h"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(args[0]);
    steps.clear();
    Outcome o = RunCli(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, AppHelp("plozcli"));
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(steps.empty());
  }
}

TEST_F(CommandLineTest, HelpNameIsTheExecutablesBaseName) {
  Outcome o = RunCli({"-h"}, "/opt/tools/bin/speedy");
  EXPECT_EQ(o.out, AppHelp("speedy"));
}

// Help is reached through the help command and through the daemon command's own flag, even after a
// positional word. None of these may enter daemon mode.
TEST_F(CommandLineTest, DaemonCommandHelp) {
  const std::vector<std::vector<std::string>> asks = {
      {"help", "W"}, {"h", "daemonmode"}, {"W", "-h"}, {"daemonmode", "auth.json", "--help"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Outcome o = RunCli(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kDaemonHelp);
  }
  EXPECT_EQ(daemonized, 0);
  EXPECT_TRUE(steps.empty());
}

// The help command has its own arguments text and no flag set, so "[command]" replaces
// "[arguments...]" and the OPTIONS block is absent.
TEST_F(CommandLineTest, HelpCommandHelp) {
  Outcome o = RunCli({"help", "help"});
  EXPECT_EQ(o.out,
            "NAME:\n"
            "   plozcli help - Shows a list of commands or help for one command\n"
            "\n"
            "USAGE:\n"
            "   plozcli help [command]\n");
}

// The message belongs on stderr and stdout stays empty, so the two streams are checked apart.
TEST_F(CommandLineTest, UnknownHelpTopicIsStatusThree) {
  Outcome o = RunCli({"help", "speed"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "No help topic for 'speed'\n");
  EXPECT_TRUE(steps.empty());
}

TEST_F(CommandLineTest, Version) {
  for (const char* flag : {"-v", "--version", "-version=true"}) {
    Outcome o = RunCli({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Plozcli version 0.1 - 13-Dec-2016\n") << flag;
  }
  EXPECT_TRUE(steps.empty());
}

// A usage error runs nothing: the parser's words, naming the flag, on
// standard error, then "Incorrect Usage." and the help of what was being
// parsed on standard output, and status 2. Values that would make a test
// measure nothing, or drop its result, are usage errors too.
TEST_F(CommandLineTest, IncorrectUsageShowsHelpAndRunsNothing) {
  const std::string app = "Incorrect Usage.\n\n" + AppHelp("plozcli");
  const std::string daemon = "Incorrect Usage.\n\n" + kDaemonHelp;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    const std::string& out;
  } cases[] = {
      // What the parser itself refuses.
      {{"-hz", "fast"}, "invalid value \"fast\" for flag -hz: not a decimal integer", app},
      {{"--hz=1.5"}, "invalid value \"1.5\" for flag -hz: not a decimal integer", app},
      {{"-donw", "8"}, "flag provided but not defined: -donw", app},
      {{"-up"}, "flag needs an argument: -up", app},
      {{"-ipv4=maybe"}, "invalid boolean value \"maybe\" for -ipv4", app},
      {{"-h", "-nope"}, "flag provided but not defined: -nope", app},
      {{"W", "auth.json", "-hz", "x"},
       "invalid value \"x\" for flag -hz: not a decimal integer",
       daemon},
      {{"daemonmode", "auth.json", "--nope"}, "flag provided but not defined: -nope", daemon},
      // Counts and time limits that are not decimal integers.
      {{"-down", "abc"}, "invalid value \"abc\" for flag -down: not a decimal integer", app},
      {{"-downloadtime", "abc"},
       "invalid value \"abc\" for flag -downloadtime: not a decimal integer",
       app},
      {{"--uploadtime=1.5"},
       "invalid value \"1.5\" for flag -uploadtime: not a decimal integer",
       app},
      {{"-up", "4x", "-download-only"},
       "invalid value \"4x\" for flag -up: not a decimal integer",
       app},
      {{"-perserver", ""}, "invalid value \"\" for flag -perserver: not a decimal integer", app},
      {{"-totalstreams", "x"},
       "invalid value \"x\" for flag -totalstreams: not a decimal integer",
       app},
      {{"-down", "\x1b[2J"},
       "invalid value \"\\x1b[2J\" for flag -down: not a decimal integer",
       app},
      {{"W", "auth.json", "-downloadtime", "soon"},
       "invalid value \"soon\" for flag -downloadtime: not a decimal integer",
       daemon},
      // An output form that would drop the result.
      {{"-o", "JSON"}, "invalid value \"JSON\" for flag -output: not default, json or csv", app},
      {{"--output="}, "invalid value \"\" for flag -output: not default, json or csv", app},
      {{"W", "auth.json", "-o", "xml"},
       "invalid value \"xml\" for flag -output: not default, json or csv",
       daemon},
      // A test that would run with no stream.
      {{"-up", "0", "-down", "0"},
       "invalid value \"0\" for flag -down: the download test would run no stream",
       app},
      {{"-up", "0"}, "invalid value \"0\" for flag -up: the upload test would run no stream", app},
      {{"-down", "-2", "-download-only"},
       "invalid value \"-2\" for flag -down: the download test would run no stream",
       app},
      {{"-up", "0", "-upload-only"},
       "invalid value \"0\" for flag -up: the upload test would run no stream",
       app},
      {{"-totalstreams", "0"},
       "invalid value \"0\" for flag -totalstreams: the download test would run no stream",
       app},
      {{"-perserver", "0", "-upload-only"},
       "invalid value \"0\" for flag -perserver: no test would run a stream",
       app},
      // An agent runs both tests, whatever the only-flags say.
      {{"-daemon", "-up", "0", "-download-only"},
       "invalid value \"0\" for flag -up: the upload test would run no stream",
       app},
      {{"W", "auth.json", "-down", "0", "-upload-only"},
       "invalid value \"0\" for flag -down: the download test would run no stream",
       daemon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = RunCli(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.err + "\n");
    EXPECT_EQ(o.out, c.out);
  }
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(daemonized, 0);
  EXPECT_FALSE(R->RunningViaSpecialDaemonMode);
}

TEST_F(CommandLineTest, NoArgumentsRunsAFullTestWithTheDefaults) {
  Outcome o = RunCli({});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(steps, kFullTest);
  const UserFlags& f = R->Flags();
  EXPECT_EQ(f.DownloadStreams, "6");
  EXPECT_EQ(f.UploadStreams, "4");
  EXPECT_EQ(f.DownloadStreamsPerServer, "3");
  EXPECT_EQ(f.DownloadTimeLimit, "15");
  EXPECT_EQ(f.UploadTimeLimit, "15");
  EXPECT_EQ(f.Hertz, 1);
  EXPECT_EQ(f.MachineName, "machine1");
  EXPECT_EQ(f.TotalStreams, "X");
  EXPECT_EQ(f.Output, "default");
  EXPECT_EQ(f.Platform, "Unsure");
  // No flag is bound to this field, so it keeps its empty initial value.
  EXPECT_EQ(f.UploadStreamsPerServer, "");
  // The joined text is empty only if each part is, so one comparison covers all seven fields.
  EXPECT_EQ(f.WebUsername + f.WebPassword + f.APIkey + f.Comment + f.DaemonAdditionalFlag +
                f.AuthFile + f.LatLong,
            "");
  EXPECT_FALSE(f.PrintLog || f.UploadOnly || f.DownloadOnly || f.DaemonMode || f.Ipv4 || f.Ipv6);
  EXPECT_FALSE(R->DebugEnabled);
  EXPECT_EQ(daemonized, 0);
}

// Each value differs from its default, so a flag bound to the wrong field or to none shows up. The
// spellings vary on purpose: one or two dashes, "=value" or a separate word, short and long names.
// The -latlong value begins with a dash and must still be taken as a value.
TEST_F(CommandLineTest, EveryFlagReachesItsField) {
  RunCli({"-l",
          "--uname",
          "ann",
          "-upassword=pw",
          "-machinename",
          "m7",
          "-apikey",
          "k1",
          "-up",
          "8",
          "-uploadtime",
          "20",
          "--down=2",
          "-hz",
          "4",
          "-downloadtime",
          "9",
          "-perserver",
          "5",
          "-totalstreams",
          "11",
          "-c",
          "hello there",
          "-o",
          "json",
          "-daemon-cmd",
          "install",
          "-platform",
          "DSL",
          "-latlong",
          "-33.9,151.2",
          "-ipv4",
          "-ipv6=true",
          "-download-only",
          "-upload-only=1"});
  const UserFlags& f = R->Flags();
  EXPECT_TRUE(f.PrintLog);
  EXPECT_EQ(f.WebUsername, "ann");
  EXPECT_EQ(f.WebPassword, "pw");
  EXPECT_EQ(f.MachineName, "m7");
  EXPECT_EQ(f.APIkey, "k1");
  EXPECT_EQ(f.UploadStreams, "8");
  EXPECT_EQ(f.UploadTimeLimit, "20");
  EXPECT_EQ(f.DownloadStreams, "2");
  EXPECT_EQ(f.Hertz, 4);
  EXPECT_EQ(f.DownloadTimeLimit, "9");
  EXPECT_EQ(f.DownloadStreamsPerServer, "5");
  EXPECT_EQ(f.TotalStreams, "11");
  EXPECT_EQ(f.Comment, "hello there");
  EXPECT_EQ(f.Output, "json");
  EXPECT_EQ(f.DaemonAdditionalFlag, "install");
  EXPECT_EQ(f.Platform, "DSL");
  EXPECT_EQ(f.LatLong, "-33.9,151.2");
  EXPECT_TRUE(f.Ipv4);
  EXPECT_TRUE(f.Ipv6);
  EXPECT_TRUE(f.DownloadOnly);
  EXPECT_TRUE(f.UploadOnly);
  // Left unset in the arguments, so this also shows that no other flag writes to it.
  EXPECT_FALSE(f.DaemonMode);
}

TEST_F(CommandLineTest, StepSequence) {
  const std::vector<std::string> downOnly = {"APIauth", "APIservers", "StartSpeedTestDownload",
                                             "Results"};
  const std::vector<std::string> upOnly = {"APIauth", "APIservers", "StartSpeedTestUpload",
                                           "Results"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"-download-only"}, downOnly},
      {{"--upload-only"}, upOnly},
      {{"-upload-only", "-download-only"}, downOnly},
      {{"-download-only=false", "-upload-only=false"}, kFullTest},
      {{"speedtest"}, kFullTest},
      {{"-down", "3", "now", "-upload-only"}, kFullTest},
      // No stream for a test that does not run; a total that gives both
      // some; a time limit of 0 still takes a sample.
      {{"-up", "0", "-download-only"}, downOnly},
      {{"-down", "0", "-upload-only"}, upOnly},
      {{"-up", "0", "-down", "0", "-totalstreams", "+2"}, kFullTest},
      {{"-downloadtime", "0", "-uploadtime", "-1", "-o", "csv"}, kFullTest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    steps.clear();
    Outcome o = RunCli(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(steps, c.want);
  }
  EXPECT_EQ(daemonized, 0);
}

// "now" is the first non-flag word, so -down is read and -up is not: 3 replaces the default 6,
// while uploads stay at 4.
TEST_F(CommandLineTest, FlagsAfterAStrayArgumentAreIgnored) {
  RunCli({"-down", "3", "now", "-up", "9"});
  EXPECT_EQ(R->Flags().DownloadStreams, "3");
  EXPECT_EQ(R->Flags().UploadStreams, "4");
}

// Debug mode adds its message but does not change which steps run.
TEST_F(CommandLineTest, DebugFlag) {
  Outcome o = RunCli({"-d"});
  EXPECT_EQ(o.out, "Debug mode enabled\n");
  EXPECT_TRUE(R->DebugEnabled);
  EXPECT_EQ(steps, kFullTest);
}

// Daemon mode is checked before the single-direction flags, so no step runs. The special-mode mark
// stays false because the daemon command sets it, not the flag.
TEST_F(CommandLineTest, DaemonFlagEntersDaemonModeInsteadOfATest) {
  Outcome o = RunCli({"-daemon", "-download-only"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(daemonized, 1);
  EXPECT_TRUE(steps.empty());
  EXPECT_FALSE(R->RunningViaSpecialDaemonMode);
}

// The second parse starts from defaults, so -up, -d and -daemon before the command word leave no
// trace. The empty output confirms that debug is read from the daemon command's set and not from
// the global one. ProcessArgs still lists all the words as given.
TEST_F(CommandLineTest, DaemonCommandRestoresDefaultsOfFlagsBeforeIt) {
  Outcome o = RunCli({"-up", "8", "-d", "-daemon", "daemonmode", "creds.json", "m2"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(R->Flags().UploadStreams, "4");
  EXPECT_FALSE(R->Flags().DaemonMode);
  EXPECT_FALSE(R->DebugEnabled);
  EXPECT_TRUE(R->RunningViaSpecialDaemonMode);
  EXPECT_EQ(daemonized, 1);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(R->ProcessArgs, (std::vector<std::string>{"plozcli", "-up", "8", "-d", "-daemon",
                                                      "daemonmode", "creds.json", "m2"}));
}

// The parser takes -up with its 8 and --debug out of the list, and "--" ends the flags, so the
// last "-c" counts as a plain word. That leaves creds.json, m2 and -c as file, machine name and
// comment.
TEST_F(CommandLineTest, DaemonCommandReadsFlagsAmongItsArguments) {
  Outcome o = RunCli({"W", "creds.json", "-up", "8", "m2", "--debug", "--", "-c"});
  EXPECT_EQ(o.out, "Debug mode enabled\n");
  EXPECT_EQ(R->Flags().UploadStreams, "8");
  // The positional arguments, flags left out: file, machine, comment.
  EXPECT_EQ(R->Flags().AuthFile, "creds.json");
  EXPECT_EQ(R->Flags().MachineName, "m2");
  EXPECT_EQ(R->Flags().Comment, "-c");
  EXPECT_TRUE(R->DebugEnabled);
  EXPECT_EQ(daemonized, 1);
}

TEST_F(CommandLineTest, CredentialsFileIsReadAfterTheFlagsAndWins) {
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("cli_test_creds_" + std::to_string(getpid()));
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before RunCli reads it.
  std::ofstream(file) << R"({"uname": "fileuser", "upassword": "filepw"})";
  RunCli({"-uname", "flaguser", "-upassword", "flagpw", "-authfile", file.string()});
  std::filesystem::remove(file);
  EXPECT_EQ(R->Flags().WebUsername, "fileuser");
  EXPECT_EQ(R->Flags().WebPassword, "filepw");
  // Loading credentials does not alter the steps: the full test still runs.
  EXPECT_EQ(steps, kFullTest);
}

}  // namespace
}  // namespace ploz
