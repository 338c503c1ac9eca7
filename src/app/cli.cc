/*
 * Turns the program's arguments into one of three outcomes: a speed test, a hand-over to the
 * daemon, or printed help. RunCommandLine builds a CommandLine whose two flag sets write into the
 * same R.Flags(). The global flags are parsed first; then either a command takes over, with the
 * daemon command parsing its own flags, or the default action runs. On both paths CheckTestValues
 * must pass before LoadCLI and the test or daemon start. The result is 0, or a nonzero status for
 * a usage error or an unknown help topic.
 */
#include "app/cli.h"

#include <cstdio>
#include <string_view>

#include "base/log_escape.h"
#include "base/number_text.h"
#include "core/auth_file.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "daemon/service_wrapper.h"

namespace ploz {

namespace {

constexpr std::string_view kProgramName = "Plozcli";
constexpr std::string_view kProgramUsage = "Test network speed";
constexpr std::string_view kAuthorName = "Merovell";
constexpr int kUsageErrorStatus = 2;

// For the flag "up" and the reason "not a decimal integer" the text ends in "for flag -up: not a
// decimal integer".
std::string InvalidValue(std::string_view flag, const std::string& value, std::string_view why) {
  return "invalid value " + QuoteText(value) + " for flag -" + std::string(flag) + ": " +
         std::string(why);
}

// Writes by length, since a string_view need not be terminated. The flush keeps the order of texts
// when standard error and standard output go to the same terminal, as in UsageError.
void Print(FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// "/opt/bin/plozcli" gives "plozcli", and a name without a slash stays as it is. The fixed name
// stands in when there is no first argument or it is empty.
std::string BaseName(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return "plozcli";
  size_t slash = args[0].rfind('/');
  return slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// One entry of the command list. There must be at least one name, because CommandHelp shows
// names[0]; flags is not owned.
struct Command {
  std::vector<std::string> names;
  std::string usage;
  std::string argsUsage;           // empty: "[arguments...]"
  const FlagSet* flags = nullptr;  // null: the command takes no flags

  // The match is exact and minds the case: "W" names the daemon command, "w" does not.
  bool Named(std::string_view word) const {
    for (const std::string& n : names) {
      if (n == word) return true;
    }
    return false;
  }
};

// Holds both flag sets and the command list, which points at daemon_. A copied or moved object
// would keep pointing at the old one's set, so it is built once and used in place. The runtime and
// the daemon entry are references and must outlive it.
class CommandLine {
 public:
  CommandLine(PlozAppRuntime& R, std::string helpName, const DaemonEntry& daemonize)
      : R_(R), helpName_(std::move(helpName)), daemonize_(daemonize) {
    AddUserFlags(global_, R.Flags());
    // These two have no field in UserFlags, so Run asks the set itself for them.
    global_.Bool({"help", "h"}, false, "show help");
    global_.Bool({"version", "v"}, false, "print the version");
    // A second, independent set bound to the same fields: setting it up
    // restores every default, so only flags after the command word count.
    AddUserFlags(daemon_, R.Flags());
    daemon_.Bool({"help", "h"}, false, "show help", nullptr, /*hidden=*/true);
    // Run, RunDaemonCommand and this list agree on the order: index 0 is the daemon command and
    // index 1 is help. A new command belongs after them.
    commands_ = {
        Command{{"daemonmode", "W"}, "run in daemonmode", "", &daemon_},
        Command{{"help", "h"},
                "Shows a list of commands or help for one command",
                "[command]",
                nullptr},
    };
  }

  // Expects the arguments without the program name. Help wins over version, and both win over
  // commands.
  int Run(const std::vector<std::string>& args) {
    // Must come before parsing, or the defaults would overwrite what the user gave.
    global_.SetDefaults();
    if (auto err = global_.Parse(args)) return UsageError(*err, AppHelp());
    // Answered before CheckTestValues, so a value such as "-up 0" does not keep the user from the
    // help.
    if (global_.GetBool("help")) {
      Print(stdout, AppHelp());
      return 0;
    }
    if (global_.GetBool("version")) {
      Print(stdout, std::string(kProgramName) + " version " + R_.AppVersion + "\n");
      return 0;
    }
    const std::vector<std::string>& rest = global_.Args();
    if (!rest.empty()) {
      std::vector<std::string> commandArgs(rest.begin() + 1, rest.end());
      // A first word that names neither command is no error: control goes on to the default
      // action.
      if (commands_[0].Named(rest[0])) return RunDaemonCommand(commandArgs);
      if (commands_[1].Named(rest[0])) return RunHelpCommand(commandArgs);
    }
    // The daemon measures both directions, so DaemonMode is passed as agent and the only-flags
    // cannot spare a stream count from the check.
    if (auto err = CheckTestValues(R_.Flags(), R_.Flags().DaemonMode)) {
      return UsageError(*err, AppHelp());
    }
    DefaultAction();
    return 0;
  }

 private:
  // What the parser found wrong, naming the flag, goes to standard error
  // first; a script that runs the program sees status 2.
  static int UsageError(const Error& err, const std::string& help) {
    // The message can quote what was typed, so it is escaped before it reaches the terminal.
    Print(stderr, EscapeOutsideText(err.message()) + "\n");
    Print(stdout, "Incorrect Usage.\n\n" + help);
    return kUsageErrorStatus;
  }

  // The debug flag is bound to no field; each caller reads it from the set that parsed its own
  // flags.
  void EnableDebug() {
    R_.DebugEnabled = true;
    Print(stdout, "Debug mode enabled\n");
  }

  void DefaultAction() {
    LoadCLI(R_);
    if (global_.GetBool("debug")) EnableDebug();
    const UserFlags& flags = R_.Flags();
    if (flags.DaemonMode) {
      daemonize_(R_);
      return;
    }
    // The qualifier is needed: inside this class plain Run means the member function. The steps go
    // by name, and the server list has to be requested before a test can use it.
    ploz::Run(R_, "APIauth");
    ploz::Run(R_, "APIservers");
    // DownloadOnly is asked first, so with both only-flags the download runs. CheckTestValues
    // works out its directions by the same rule, and the two must change together.
    if (flags.DownloadOnly) {
      ploz::Run(R_, "StartSpeedTestDownload");
    } else if (flags.UploadOnly) {
      ploz::Run(R_, "StartSpeedTestUpload");
    } else {
      // The service takes a result only when both directions were measured.
      ploz::Run(R_, "StartSpeedTestDownload");
      ploz::Run(R_, "StartSpeedTestUpload");
      ploz::Run(R_, "PushResultstoServer");
    }
    ploz::Run(R_, "Results");
  }

  int RunDaemonCommand(const std::vector<std::string>& args) {
    const Command& cmd = commands_[0];
    // Drops what the global parse stored: "-up 8 daemonmode" is back at 4 upload streams here,
    // while "daemonmode -up 8" uses 8.
    daemon_.SetDefaults();
    if (auto err = daemon_.ParseInterspersed(args)) return UsageError(*err, CommandHelp(cmd));
    if (daemon_.GetBool("help")) {
      Print(stdout, CommandHelp(cmd));
      return 0;
    }
    // True because an agent runs both tests, whatever the only-flags say.
    if (auto err = CheckTestValues(R_.Flags(), true)) return UsageError(*err, CommandHelp(cmd));
    R_.RunningViaSpecialDaemonMode = true;
    LoadCLI(R_);
    if (daemon_.GetBool("debug")) EnableDebug();
    // The service arguments are the parser's positional ones, so a flag
    // written among them never shifts them; the service wrapper reads the
    // credentials file they name.
    const std::vector<std::string>& positional = daemon_.Args();
    UserFlags& flags = R_.Flags();
    // One argument is the credentials file, a second the machine name, a third the comment; they
    // replace the values of the matching flags. With four or more only the first is taken, and the
    // other two fields keep their flag or default values.
    if (!positional.empty()) flags.AuthFile = positional[0];
    if (positional.size() == 2 || positional.size() == 3) flags.MachineName = positional[1];
    if (positional.size() == 3) flags.Comment = positional[2];
    daemonize_(R_);
    return 0;
  }

  int RunHelpCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
      Print(stdout, AppHelp());
      return 0;
    }
    // Any of a command's names will do, so "help W" shows the daemon command. Words after the
    // first are not looked at.
    for (const Command& cmd : commands_) {
      if (cmd.Named(args[0])) {
        Print(stdout, CommandHelp(cmd));
        return 0;
      }
    }
    Print(stderr, "No help topic for '" + args[0] + "'\n");
    return 3;
  }

  std::string AppHelp() const {
    std::string t;
    t += "NAME:\n   " + std::string(kProgramName) + " - " + std::string(kProgramUsage) + "\n\n";
    t += "USAGE:\n   " + helpName_ +
         " [global options] command [command options] [arguments...]\n\n";
    t += "VERSION:\n   " + R_.AppVersion + "\n\n";
    t += "AUTHOR(S):\n   " + std::string(kAuthorName) + " <" + GetSettings().ResultsSiteHost +
         "> \n\n";
    t += "COMMANDS:\n";
    for (const Command& cmd : commands_)
      t += "     " + JoinNames(cmd.names) + "\t" + cmd.usage + "\n";
    t += "\nGLOBAL OPTIONS:\n";
    for (const std::string& line : global_.HelpLines()) t += "   " + line + "\n";
    // Aligned once at the end, because the tabs that part the columns come from lines added one by
    // one.
    return AlignColumns(t);
  }

  // A command without flags loses both the "[command options]" mark and the OPTIONS part. For a
  // program called plozcli the usage lines read "plozcli help [command]" and "plozcli daemonmode
  // [command options] [arguments...]".
  std::string CommandHelp(const Command& cmd) const {
    std::string t;
    t += "NAME:\n   " + helpName_ + " " + cmd.names[0] + " - " + cmd.usage + "\n\n";
    t += "USAGE:\n   " + helpName_ + " " + cmd.names[0];
    if (cmd.flags) t += " [command options]";
    t += " " + (cmd.argsUsage.empty() ? std::string("[arguments...]") : cmd.argsUsage) + "\n";
    if (cmd.flags) {
      t += "\nOPTIONS:\n";
      for (const std::string& line : cmd.flags->HelpLines()) t += "   " + line + "\n";
    }
    return AlignColumns(t);
  }

  PlozAppRuntime& R_;
  std::string helpName_;
  const DaemonEntry& daemonize_;
  FlagSet global_;
  FlagSet daemon_;
  std::vector<Command> commands_;
};

}  // namespace

// Binds the flags to fields of f, which must therefore live as long as the set is used. Apart from
// hz the numbers are kept as text; CheckTestValues reads them later and can name the flag and the
// value in its error.
void AddUserFlags(FlagSet& set, UserFlags& f) {
  set.Bool({"debug", "d"}, false, "");
  set.Bool({"printlog", "l"}, false, "Prints the log on the screen.", &f.PrintLog);
  set.String({"uname"}, "", "Your Merovell username - OPTIONAL.", &f.WebUsername);
  set.String({"upassword"}, "", "Your Merovell password - OPTIONAL.", &f.WebPassword);
  set.String({"machinename"}, "machine1", "A machine name for the daemon mode.", &f.MachineName);
  set.String({"apikey"}, "", "Your Merovell API Key - OPTIONAL.", &f.APIkey);
  set.String({"up"}, "4", "Number of streams to use for upload tests", &f.UploadStreams);
  set.String({"uploadtime"}, "15", "Time limit to end the upload test in.", &f.UploadTimeLimit);
  set.String({"down"}, "6", "Number of streams to use for download tests.", &f.DownloadStreams);
  set.Integer({"hz"}, 1, "The frequency (in hz) at which speed samples are to be taken.", &f.Hertz);
  set.String({"downloadtime"}, "15", "Time limit to end the download test in.",
             &f.DownloadTimeLimit);
  set.String({"perserver"}, "3", "The number of streams per server.", &f.DownloadStreamsPerServer);
  // "X" stands for "not given". CheckTestValues compares with this very text, so the two must stay
  // the same.
  set.String({"totalstreams"}, "X",
             "The total number of streams to use for the speedtests - OPTIONAL", &f.TotalStreams);
  set.String({"comment", "c"}, "", "Include comment with test result.", &f.Comment);
  set.String({"output", "o"}, "default",
             "Specify type of output . 'json' and 'csv' are currently supported.", &f.Output);
  set.Bool({"upload-only"}, false, "Performs the Upload test only.", &f.UploadOnly);
  set.Bool({"download-only"}, false, "Performs the Download test only.", &f.DownloadOnly);
  set.Bool({"daemon"}, false, "Runs the Merovell client in daemon mode.", &f.DaemonMode);
  set.String({"daemon-cmd"}, "", "Daemon sub command install, uninstall.", &f.DaemonAdditionalFlag);
  set.String({"authfile"}, "", "A json file containing username and password for authentication.",
             &f.AuthFile);
  set.String({"platform"}, "Unsure",
             "Specify a platform (GPRS, 3G, 4G, WiFi, Wireless, Satellite, DSL, Cable, Fiber, "
             "Unsure).",
             &f.Platform);
  set.String({"latlong"}, "",
             "Specify a latitude longitude of the region to select servers from. In the form "
             "-latlong a,b",
             &f.LatLong);
  set.Bool({"ipv4"}, false, "IPv4", &f.Ipv4);
  set.Bool({"ipv6"}, false, "IPv6", &f.Ipv6);
}

// Returns the first fault it finds, or nullopt. The text checks come first, so the later tests for
// zero or less deal with values already known to be integers.
std::optional<Error> CheckTestValues(const UserFlags& f, bool agent) {
  const bool totalGiven = f.TotalStreams != "X";
  const struct {
    std::string_view flag;
    const std::string& value;
  } numbers[] = {
      {"up", f.UploadStreams},
      {"uploadtime", f.UploadTimeLimit},
      {"down", f.DownloadStreams},
      {"downloadtime", f.DownloadTimeLimit},
      {"perserver", f.DownloadStreamsPerServer},
      {"totalstreams", f.TotalStreams},
  };
  // All given numbers are checked, even for a test that will not run: "-download-only -up x" is
  // refused. Only the "X" of totalstreams is passed over, as it is no integer.
  for (const auto& n : numbers) {
    if (n.flag == "totalstreams" && !totalGiven) continue;
    if (!ParseIntegerText(n.value)) {
      return Error(InvalidValue(n.flag, n.value, "not a decimal integer"));
    }
  }
  if (f.Output != "default" && f.Output != "json" && f.Output != "csv") {
    return Error(InvalidValue("output", f.Output, "not default, json or csv"));
  }
  // Which tests run: both for an agent; with both only-flags, the download.
  const bool download = agent || f.DownloadOnly || !f.UploadOnly;
  // With neither only-flag both directions run; with UploadOnly alone, download is false and
  // upload true.
  const bool upload = agent || !f.DownloadOnly;
  if (ParseDecimal(f.DownloadStreamsPerServer) <= 0) {
    return Error(
        InvalidValue("perserver", f.DownloadStreamsPerServer, "no test would run a stream"));
  }
  // The rows hold references to the strings in f, not copies, so f must stay unchanged while they
  // are in use.
  const struct {
    bool runs;
    std::string_view flag;
    const std::string& value;
    std::string_view test;
  } directions[] = {
      {download, "down", f.DownloadStreams, "download"},
      {upload, "up", f.UploadStreams, "upload"},
  };
  for (const auto& d : directions) {
    if (!d.runs) continue;
    // A given total takes the place of both per-direction counts: "-down 6 -totalstreams 0" fails,
    // and the error names totalstreams, while "-down 0 -totalstreams 6" passes.
    const std::string_view flag = totalGiven ? "totalstreams" : d.flag;
    const std::string& value = totalGiven ? f.TotalStreams : d.value;
    if (ParseDecimal(value) <= 0) {
      return Error(
          InvalidValue(flag, value, "the " + std::string(d.test) + " test would run no stream"));
    }
  }
  return std::nullopt;
}

int RunCommandLine(PlozAppRuntime& R, const std::vector<std::string>& args) {
  return RunCommandLine(R, args, Daemonize);
}

// The caller chooses what starts the daemon; the overload above passes Daemonize. The callable is
// kept by reference and must last until this returns.
int RunCommandLine(PlozAppRuntime& R, const std::vector<std::string>& args,
                   const DaemonEntry& daemonize) {
  // Keeps the whole list, program name included; the parser below gets it without the name.
  R.ProcessArgs = args;
  CommandLine cli(R, BaseName(args), daemonize);
  // With no arguments at all, begin() + 1 would lie past the end, so the range starts at end() and
  // is empty.
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  return cli.Run(rest);
}

}  // namespace ploz
