// Installing the agent as a systemd service into a scratch root, and the
// unit checked by systemd's own tools: its verifier, its security review,
// the manager's parse of ExecStart, and the ExecStart run as the
// unprivileged user the unit asks for.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace {

using std::chrono::seconds;

const char kUnitName[] = "PlozCLIService.service";
// The comment of the issue's example: blanks, a specifier, quotes and a
// variable reference, each of which systemd would otherwise interpret.
const char kAwkwardComment[] = "50% \"x\" $HOME";
const char kAwkwardMachine[] = "lab 1";

// The tool's absolute path from PATH (or the given places), or "".
std::string Which(const std::string& name, std::vector<std::string> extra = {}) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) extra.insert(extra.begin(), d);
  for (const std::string& d : extra) {
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

class ServiceInstallE2E : public ::testing::Test {
 protected:
  ServiceInstallE2E() {
    // Readable by nobody: the unprivileged run below reads the file, and the
    // directory is where the service manager would put the credential.
    ::chmod(creds_.path().c_str(), 0755);
    creds_file_ = creds_.path() + "/authfile";
    std::ofstream(creds_file_) << R"({"uname": "demo", "upassword": "demo-secret-pw"})";
    ::chmod(creds_file_.c_str(), 0600);
    unit_path_ = root_.path() + "/etc/systemd/system/" + kUnitName;
  }

  e2e::ProcessResult Action(const std::string& action, std::vector<std::string> more = {},
                            std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"-daemon", "-daemon-cmd", action};
    args.insert(args.end(), more.begin(), more.end());
    env.push_back("PLOZ_SERVICE_ROOT=" + root_.path());
    return e2e::RunProcess(PLOZCLI_BIN, args, env, seconds(60));
  }
  e2e::ProcessResult Install(std::vector<std::string> env = {}) {
    return Action(
        "install",
        {"-authfile", creds_file_, "-machinename", kAwkwardMachine, "-c", kAwkwardComment}, env);
  }
  std::string Unit() const { return e2e::ReadFile(unit_path_); }

  e2e::TempDir root_;
  e2e::TempDir creds_;
  std::string creds_file_;
  std::string unit_path_;
};

TEST_F(ServiceInstallE2E, InstallWritesAndEnablesTheUnitOnceAndUninstallRemovesIt) {
  e2e::ProcessResult r = Install({"PLOZ_CONTROL_ADDR=127.0.0.1:7735"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  struct stat st;
  ASSERT_EQ(::stat(unit_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string unit = Unit();
  EXPECT_NE(unit.find("\nLoadCredential=authfile:" + creds_file_ + "\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"PLOZ_CONTROL_ADDR=127.0.0.1:7735\"\n"), std::string::npos);
  EXPECT_EQ(unit.find("PLOZ_SERVICE_ROOT"), std::string::npos);
  EXPECT_EQ(unit.find("demo-secret-pw"), std::string::npos);
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;

  const std::string systemctl = Which("systemctl");
  if (!systemctl.empty()) {
    e2e::ProcessResult en =
        e2e::RunProcess(systemctl, {"--root=" + root_.path(), "is-enabled", kUnitName});
    EXPECT_EQ(en.out, "enabled\n") << en.err;
  }

  // Never over an existing registration.
  std::ofstream(unit_path_, std::ios::app) << "# edited by hand\n";
  r = Install();
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find(R"(Valid actions: ["start" "stop" "restart" "install" "uninstall"])"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Failed to install Merovell commandline client: Init already exists: " +
                       unit_path_),
            std::string::npos)
      << r.err;
  EXPECT_NE(Unit().find("# edited by hand\n"), std::string::npos);

  if (systemctl.empty()) GTEST_SKIP() << "systemctl is not installed: uninstall not checked";
  r = Action("uninstall");
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(unit_path_));
  EXPECT_FALSE(std::filesystem::exists(root_.path() +
                                       "/etc/systemd/system/multi-user.target.wants/" + kUnitName));
  EXPECT_EQ(Action("uninstall").exitStatus, 1);
}

TEST_F(ServiceInstallE2E, InstallRefusesWhatTheUnitCouldNotCarry) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"control character in the machine name",
       {"-authfile", creds_file_, "-machinename", "lab\x1b[2J"}},
      {"control character in the comment", {"-authfile", creds_file_, "-c", "a\nb"}},
      {"no credentials file", {"-machinename", "lab"}},
  };
  for (const Case& c : cases) {
    e2e::ProcessResult r = Action("install", c.args);
    EXPECT_EQ(r.exitStatus, 1) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to install Merovell commandline client: "), std::string::npos)
        << c.what << "\n"
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(unit_path_)) << c.what;
  }
  // A user name with a control character, read from the credentials file.
  std::ofstream(creds_file_) << R"({"uname": "de\u0007mo", "upassword": "pw"})";
  EXPECT_EQ(Action("install", {"-authfile", creds_file_}).exitStatus, 1);
  EXPECT_FALSE(std::filesystem::exists(unit_path_));

  // A file other users can read is installed, with a warning.
  std::ofstream(creds_file_) << R"({"uname": "demo", "upassword": "pw"})";
  ::chmod(creds_file_.c_str(), 0644);
  e2e::ProcessResult r = Install();
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("other users can read the credentials file " + creds_file_),
            std::string::npos)
      << r.err;
}

TEST_F(ServiceInstallE2E, ARelativeCredentialsPathIsStoredAbsolute) {
  e2e::ProcessResult r =
      e2e::RunProcess(PLOZCLI_BIN, {"-daemon", "-daemon-cmd", "install", "-authfile", "authfile"},
                      {"PLOZ_SERVICE_ROOT=" + root_.path()}, seconds(60), creds_.path());
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(Unit().find("\nLoadCredential=authfile:" + creds_file_ + "\n"), std::string::npos)
      << Unit();
}

TEST_F(ServiceInstallE2E, ActionsThatNeedARunningSystemdFailWithItsOutput) {
  const std::string systemctl = Which("systemctl");
  if (systemctl.empty()) GTEST_SKIP() << "systemctl is not installed";
  if (std::filesystem::exists("/run/systemd/system")) {
    GTEST_SKIP() << "systemd runs here: starting the service would really start it";
  }
  for (const char* action : {"start", "stop", "restart"}) {
    e2e::ProcessResult direct = e2e::RunProcess(systemctl, {action, kUnitName});
    ASSERT_NE(direct.exitStatus, 0);
    std::string said = direct.out + direct.err;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    // No scratch root here: these talk to the system's manager.
    e2e::ProcessResult r =
        e2e::RunProcess(PLOZCLI_BIN, {"-daemon", "-daemon-cmd", action}, {}, seconds(60));
    EXPECT_EQ(r.exitStatus, 1) << action;
    EXPECT_NE(r.err.find(std::string("Failed to ") + action +
                         " Merovell commandline client: \"systemctl\" failed: exit status " +
                         std::to_string(direct.exitStatus) + ", "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(said.substr(0, said.find('\n'))), std::string::npos) << r.err;
  }
  e2e::ProcessResult r = Action("reinstall");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Failed to reinstall Merovell commandline client: Unknown action reinstall"),
            std::string::npos)
      << r.err;
}

TEST_F(ServiceInstallE2E, SystemdAnalyzeFindsNothingToSayAndRatesTheSandbox) {
  const std::string analyze = Which("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_EQ(Install().exitStatus, 0);
  e2e::ProcessResult v = e2e::RunProcess(analyze, {"verify", unit_path_}, {}, seconds(120));
  EXPECT_EQ(v.exitStatus, 0) << v.out << v.err;
  EXPECT_EQ(v.err, "");
  e2e::ProcessResult s = e2e::RunProcess(
      analyze, {"security", "--offline=yes", "--threshold=25", unit_path_}, {}, seconds(120));
  EXPECT_EQ(s.exitStatus, 0) << s.out << s.err;
  EXPECT_NE(s.out.find("Overall exposure level"), std::string::npos) << s.out;
}

// The datagram socket a service manager binds and names in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& abstractName) : name_("@" + abstractName) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, abstractName.data(), abstractName.size());
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next datagram, or "" after 30 s.
  std::string Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Type=notify: the agent says it is ready, then how the link stands, and
// that it is stopping.
TEST(ServiceNotifyE2E, ReadyThenStatusLinesThenStopping) {
  e2e::Standin s;
  NotifySocket sock("ploz-e2e-notify-" + std::to_string(::getpid()));
  ASSERT_TRUE(sock.bound());
  e2e::TempDir dir;
  const std::string creds = dir.path() + "/creds.json";
  std::ofstream(creds) << R"({"uname": "demo", "upassword": "demo"})";
  std::vector<std::string> env = s.ClientEnv();
  env.push_back("NOTIFY_SOCKET=" + sock.name());
  e2e::Background agent(PLOZCLI_BIN, {"daemonmode", creds, "lab-1"}, env);
  EXPECT_EQ(sock.Receive(), "READY=1\nSTATUS=Dialling the control server") << agent.Output();
  EXPECT_EQ(sock.Receive(), "STATUS=Logged in as lab-1") << agent.Output();
  ASSERT_EQ(s.Admin({"drop", "lab-1"}).exitStatus, 0);
  // The redial comes a drawn 0.5 to 1.5 s after the loss.
  const std::string lost = sock.Receive();
  const std::string kLost = "STATUS=Control connection lost; redialling in ";
  ASSERT_TRUE(lost.starts_with(kLost) && lost.ends_with(" s")) << lost;
  const double wait = std::strtod(lost.c_str() + kLost.size(), nullptr);
  EXPECT_GE(wait, 0.5) << lost;
  EXPECT_LE(wait, 1.5) << lost;
  EXPECT_EQ(sock.Receive(), "STATUS=Logged in as lab-1");
  agent.Signal(SIGTERM);
  EXPECT_EQ(sock.Receive(), "STOPPING=1");
  EXPECT_EQ(agent.Wait(), 0);
}

// The arguments of one "Command Line:" of the manager's dump as the
// command will receive them. The dump shows blank-separated words, double
// quotes around those that need them, "\\" escaping the next character,
// and the variable references still in place: here they are expanded as
// at exec time ("$$" is a "$"; "${NAME}" and "$NAME" take the value in
// vars, or nothing), so a "$" the unit failed to double changes the value.
std::vector<std::string> ExecArguments(const std::string& line,
                                       const std::map<std::string, std::string>& vars) {
  std::vector<std::string> words;
  std::string cur;
  bool inQuotes = false, any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      any = true;
    } else if (c == '"') {
      inQuotes = !inQuotes;
      any = true;
    } else if (c == ' ' && !inQuotes) {
      if (any) words.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) words.push_back(cur);
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::vector<std::string> args;
  for (const std::string& w : words) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] != '$' || i + 1 == w.size()) {
        out += w[i];
      } else if (w[i + 1] == '$') {
        out += '$';
        ++i;
      } else {
        size_t start = i + 1, end;
        if (w[start] == '{') {
          end = w.find('}', start);
          if (end == std::string::npos) end = w.size();
          ++start;
        } else {
          end = start;
          while (end < w.size() && isName(w[end])) ++end;
        }
        auto it = vars.find(w.substr(start, end - start));
        if (it != vars.end()) out += it->second;
        i = (end < w.size() && w[end] == '}') ? end : end - 1;
      }
    }
    args.push_back(out);
  }
  return args;
}

const char kCredentialsDirectory[] = "/run/credentials/PlozCLIService.service";

// The unit as systemd itself reads it: its test mode, run as nobody,
// loading units only from the scratch directory.
std::string SystemdDump(const std::string& setpriv, const std::string& systemd,
                        const std::string& unitDir) {
  e2e::ProcessResult d = e2e::RunProcess(
      setpriv,
      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", systemd, "--test", "--system",
       "--no-pager", std::string("--unit=") + kUnitName},
      {"SYSTEMD_UNIT_PATH=" + unitDir + ":", "HOME=/nonexistent"}, seconds(120), "/");
  EXPECT_EQ(d.exitStatus, 0) << d.err;
  return d.out;
}

std::vector<std::string> ExecStartAsSystemdSeesIt(const std::string& setpriv,
                                                  const std::string& systemd,
                                                  const std::string& unitDir) {
  const std::string dump = SystemdDump(setpriv, systemd, unitDir);
  std::smatch m;
  static const std::regex kLine(R"(\n\s*Command Line: ([^\n]*daemonmode[^\n]*)\n)");
  if (!std::regex_search(dump, m, kLine)) {
    ADD_FAILURE() << "no command line for the unit in the dump";
    return {};
  }
  return ExecArguments(
      m[1].str(), {{"CREDENTIALS_DIRECTORY", kCredentialsDirectory}, {"HOME", "/nonexistent"}});
}

TEST_F(ServiceInstallE2E, SystemdReadsExecStartBackToTheValuesGiven) {
  const std::string setpriv = Which("setpriv");
  const std::string systemd = Which("systemd", {"/lib/systemd", "/usr/lib/systemd"});
  if (setpriv.empty() || systemd.empty()) GTEST_SKIP() << "setpriv or systemd is not installed";
  if (!e2e::IsRoot()) GTEST_SKIP() << "setpriv needs root to change user";
  // An override with every character Environment= treats specially.
  const std::string awkwardAddr = "a b%\"c\\$d";
  ASSERT_EQ(Install({"PLOZ_CONTROL_ADDR=" + awkwardAddr}).exitStatus, 0);
  // A directory nobody may read, holding only our unit.
  e2e::TempDir units;
  ::chmod(units.path().c_str(), 0755);
  std::filesystem::copy_file(unit_path_, units.path() + "/" + kUnitName);
  std::vector<std::string> args = ExecStartAsSystemdSeesIt(setpriv, systemd, units.path());
  const std::vector<std::string> want = {
      std::filesystem::canonical(PLOZCLI_BIN).string(), "daemonmode",    "--",
      std::string(kCredentialsDirectory) + "/authfile", kAwkwardMachine, kAwkwardComment};
  EXPECT_EQ(args, want);
  // The environment is not expanded, so it is shown as it will be set.
  EXPECT_NE(SystemdDump(setpriv, systemd, units.path())
                .find("Environment: PLOZ_CONTROL_ADDR=" + awkwardAddr + "\n"),
            std::string::npos);
}

// The agent as the unit starts it: the same arguments, an unprivileged
// user, CAP_NET_RAW as its one ambient capability. It logs in, and its
// test measures latency with ICMP, which only that capability allows.
TEST_F(ServiceInstallE2E, TheExecStartRunsAsNobodyAndProbesWithIcmp) {
  const std::string setpriv = Which("setpriv");
  const std::string systemd = Which("systemd", {"/lib/systemd", "/usr/lib/systemd"});
  const std::string sqlite = Which("sqlite3");
  if (setpriv.empty() || systemd.empty() || sqlite.empty()) {
    GTEST_SKIP() << "setpriv, systemd or sqlite3 is not installed";
  }
  if (!e2e::IsRoot()) GTEST_SKIP() << "setpriv needs root to change user";
  e2e::Standin s;
  // The stand-in's CA, where nobody can read it.
  const std::string ca = creds_.path() + "/ca.pem";
  std::filesystem::copy_file(s.setting("PLOZ_CA_FILE"), ca);
  ::chmod(ca.c_str(), 0644);
  std::vector<std::string> env;
  for (const std::string& kv : s.ClientEnv()) {
    env.push_back(kv.starts_with("PLOZ_CA_FILE=") ? "PLOZ_CA_FILE=" + ca : kv);
  }
  // The stand-in's account.
  std::ofstream(creds_file_) << R"({"uname": "demo", "upassword": "demo"})";
  ASSERT_EQ(Install(env).exitStatus, 0);
  const std::string unit = Unit();
  for (const std::string& kv : env) {
    EXPECT_NE(unit.find("\nEnvironment=\"" + kv + "\"\n"), std::string::npos) << kv;
  }
  e2e::TempDir units;
  ::chmod(units.path().c_str(), 0755);
  std::filesystem::copy_file(unit_path_, units.path() + "/" + kUnitName);
  std::vector<std::string> exec = ExecStartAsSystemdSeesIt(setpriv, systemd, units.path());
  ASSERT_EQ(exec.size(), 6u);
  // The credential where the manager would have put it: here, in place.
  ASSERT_EQ(exec[3], std::string(kCredentialsDirectory) + "/authfile");
  ::chmod(creds_file_.c_str(), 0644);
  exec[3] = creds_file_;

  std::vector<std::string> args = {"--reuid=nobody",          "--regid=nogroup",
                                   "--clear-groups",          "--inh-caps=-all,+net_raw",
                                   "--ambient-caps=+net_raw", "--"};
  args.insert(args.end(), exec.begin(), exec.end());
  e2e::Background agent(setpriv, args, env);
  nlohmann::json a;
  for (int i = 0; i < 150 && !a.is_object(); ++i) {
    e2e::ProcessResult r = s.Admin({"agents"});
    for (const auto& one : nlohmann::json::parse(r.out, nullptr, false)) {
      if (one.is_object() && one.value("machine", "") == kAwkwardMachine) a = one;
    }
    if (!a.is_object()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(a.is_object()) << agent.Output();
  EXPECT_EQ(a.value("user", ""), "demo") << a.dump();

  ASSERT_EQ(s.Admin({"start", kAwkwardMachine}).exitStatus, 0);
  ASSERT_TRUE(agent.WaitForOutput("End DaemonSpeedTest()", 1, seconds(180))) << agent.Output();
  EXPECT_EQ(agent.Output().find("FATAL"), std::string::npos) << agent.Output();
  auto query = [&](const std::string& column) {
    e2e::ProcessResult q = e2e::RunProcess(sqlite,
                                           {"file:" + s.stateDir() + "/state/standin.db?mode=ro",
                                            "SELECT " + column + " FROM results"},
                                           {}, seconds(30));
    EXPECT_EQ(q.exitStatus, 0) << q.err;
    return q.out;
  };
  nlohmann::json doc = nlohmann::json::parse(query("document"), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  // Latency under load is sampled with ICMP only.
  EXPECT_FALSE(doc["link_stress"].empty()) << doc.dump();
  EXPECT_EQ(query("annotation"), std::string(kAwkwardComment) + "\n");
}

// Hostile values per directive: each either refused at install (exit 1,
// no unit) or written so that systemd's verifier has nothing to say and
// systemd reads back exactly the value given. Names that look like flags
// reach the agent as names.
TEST_F(ServiceInstallE2E, HostileValuesAreWrittenByTheirDirectivesRulesOrRefused) {
  const std::string analyze = Which("systemd-analyze");
  const std::string setpriv = Which("setpriv");
  const std::string systemd = Which("systemd", {"/lib/systemd", "/usr/lib/systemd"});
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  const bool canDump = !setpriv.empty() && !systemd.empty() && e2e::IsRoot();
  enum Field { kProgram, kCredentials, kMachine, kComment };
  struct Case {
    Field field;
    std::string value;
    bool accepted;
  } cases[] = {
      {kProgram, "my ploz", true},
      {kProgram, "50%", true},
      {kProgram, "a$b", false},
      {kProgram, "a\"b", false},
      {kProgram, "a'b", false},
      {kProgram, "a\\b", false},
      {kCredentials, "creds\\", false},
      {kCredentials, "creds ", false},
      {kCredentials, "a\\b c", true},
      {kCredentials, "'a\"$b%", true},
      {kMachine, "-debug", true},
      {kMachine, "-h", true},
      {kMachine, "--", true},
      {kComment, "--x", true},
      {kComment, "-machinename=evil", true},
  };
  e2e::TempDir bins;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.field) + " [" + c.value + "]");
    e2e::TempDir root;
    std::string program = PLOZCLI_BIN;
    std::string creds = creds_file_;
    std::string machine = "lab", comment = "c";
    if (c.field == kProgram) {
      std::filesystem::create_directories(bins.path() + "/" + c.value);
      program = bins.path() + "/" + c.value + "/plozcli";
      std::filesystem::copy_file(PLOZCLI_BIN, program,
                                 std::filesystem::copy_options::overwrite_existing);
    } else if (c.field == kCredentials) {
      creds = creds_.path() + "/" + c.value;
      std::filesystem::copy_file(creds_file_, creds,
                                 std::filesystem::copy_options::overwrite_existing);
    } else {
      (c.field == kMachine ? machine : comment) = c.value;
    }
    e2e::ProcessResult r = e2e::RunProcess(program,
                                           {"-daemon", "-daemon-cmd", "install", "-authfile", creds,
                                            "-machinename", machine, "-c", comment},
                                           {"PLOZ_SERVICE_ROOT=" + root.path()}, seconds(60));
    const std::string unitPath = root.path() + "/etc/systemd/system/" + kUnitName;
    if (!c.accepted) {
      EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("Failed to install Merovell commandline client: "), std::string::npos)
          << r.err;
      EXPECT_FALSE(std::filesystem::exists(unitPath));
      continue;
    }
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    e2e::ProcessResult v = e2e::RunProcess(analyze, {"verify", unitPath}, {}, seconds(120));
    EXPECT_EQ(v.exitStatus, 0) << v.out << v.err;
    EXPECT_EQ(v.err, "");
    // LoadCredential= is not in the manager's dump: read the line itself,
    // undoing the specifier escape, and see that the next line is intact.
    const std::string unit = e2e::ReadFile(unitPath);
    const std::string kCred = "\nLoadCredential=authfile:";
    size_t at = unit.find(kCred);
    ASSERT_NE(at, std::string::npos) << unit;
    size_t end = unit.find('\n', at + 1);
    std::string written = unit.substr(at + kCred.size(), end - at - kCred.size());
    std::string path;
    for (size_t i = 0; i < written.size(); ++i) {
      path += written[i];
      if (written[i] == '%' && i + 1 < written.size() && written[i + 1] == '%') ++i;
    }
    EXPECT_EQ(path, std::filesystem::absolute(creds).lexically_normal().string());
    EXPECT_NE(written.back(), '\\');
    EXPECT_TRUE(unit.compare(end + 1, 8, "Restart=") == 0 ||
                unit.compare(end + 1, 13, "Environment=\"") == 0)
        << unit;
    if (!canDump) continue;
    e2e::TempDir units;
    ::chmod(units.path().c_str(), 0755);
    std::filesystem::copy_file(unitPath, units.path() + "/" + kUnitName);
    const std::vector<std::string> want = {
        std::filesystem::canonical(program).string(),     "daemonmode", "--",
        std::string(kCredentialsDirectory) + "/authfile", machine,      comment};
    EXPECT_EQ(ExecStartAsSystemdSeesIt(setpriv, systemd, units.path()), want);
  }
}

// A machine name that looks like a flag, as the installed unit passes it:
// the agent logs in under that name instead of reading it as a flag.
TEST(ServiceArgumentsE2E, NamesAfterTheDashesAreNamesNotFlags) {
  e2e::Standin s;
  e2e::TempDir dir;
  const std::string creds = dir.path() + "/creds.json";
  std::ofstream(creds) << R"({"uname": "demo", "upassword": "demo"})";
  for (const char* name : {"-h", "-debug", "--version"}) {
    SCOPED_TRACE(name);
    e2e::Background agent(PLOZCLI_BIN, {"daemonmode", "--", creds, name, "a comment"},
                          s.ClientEnv());
    bool seen = false;
    for (int i = 0; i < 150 && !seen; ++i) {
      e2e::ProcessResult r = s.Admin({"agents"});
      for (const auto& one : nlohmann::json::parse(r.out, nullptr, false)) {
        if (one.is_object() && one.value("machine", "") == name) seen = true;
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  }
}

}  // namespace
