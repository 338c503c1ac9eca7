// The agent as the service meets it: the real binary logged in to the
// stand-in's control server.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "e2e/agents_testing.h"
#include "e2e/harness.h"

namespace {

using std::chrono::seconds;

const char kUsage[] =
    "I need at least 2 arguments to start daemon mode:\n"
    "1st arg - daemonmode\n"
    "2nd arg - authfile location\n"
    "3rd arg - machine name [OPTIONAL]\n"
    "4th arg - comment [OPTIONAL]\n";

TEST(DaemonE2E, TooFewArgumentsPrintTheUsageLinesAndExitTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-daemon"}, {"daemonmode"}, {"W", "-printlog"}}) {
    e2e::ProcessResult r = e2e::RunProcess(PLOZCLI_BIN, args, {}, seconds(30));
    EXPECT_EQ(r.exitStatus, 2) << args[0];
    // Under "printlog" the console log's start line comes first.
    EXPECT_TRUE(r.out.ends_with(kUsage)) << r.out;
    if (args.size() == 1) {
      EXPECT_EQ(r.out, kUsage);
    }
  }
}

// The files mapped into a process, one line each.
std::string MappedFiles(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string all, line;
  while (std::getline(maps, line)) all += line + '\n';
  EXPECT_FALSE(all.empty()) << "no maps for " << pid;
  return all;
}

class DaemonAgentE2E : public ::testing::Test {
 protected:
  DaemonAgentE2E() {
    creds_ = dir_.path() + "/creds.json";
    std::ofstream(creds_) << R"({"uname": "demo", "upassword": "demo"})";
  }
  std::unique_ptr<e2e::Background> StartAgent(const e2e::Standin& s, std::vector<std::string> args,
                                              std::vector<std::string> env = {},
                                              const std::string& program = PLOZCLI_BIN) {
    std::vector<std::string> all = s.ClientEnv();
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<e2e::Background>(program, args, all);
  }
  e2e::TempDir dir_;
  std::string creds_;
};

TEST_F(DaemonAgentE2E, LogsInRunsOneTestForTwoStartsAndStopsOnSigterm) {
  e2e::Standin s;
  auto agent = StartAgent(
      s, {"daemonmode", creds_, "lab-1", "-downloadtime", "2", "-uploadtime", "2", "-printlog"});
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok")) << agent->Output();
  e2e::ProcessResult agents = s.Admin({"agents"});
  EXPECT_EQ(agents.exitStatus, 0);
  EXPECT_NE(agents.out.find("lab-1"), std::string::npos) << agents.out;
  EXPECT_NE(agents.out.find("demo"), std::string::npos) << agents.out;
  // Logged in and idle, the agent has not opened libcurl nor the TLS and
  // protocol libraries behind it.
  EXPECT_EQ(MappedFiles(agent->pid()).find("libcurl"), std::string::npos);

  EXPECT_EQ(s.Admin({"start", "lab-1"}).exitStatus, 0);
  // The service knows the agent is busy and says so; a start sent past it
  // reaches the agent, which refuses it itself.
  e2e::ProcessResult busy = s.Admin({"start", "lab-1"});
  EXPECT_EQ(busy.exitStatus, 1);
  EXPECT_NE(busy.err.find("ploz-standin admin: lab-1 is busy"), std::string::npos) << busy.err;
  EXPECT_EQ(s.Admin({"send", "lab-1", "start\\n"}).exitStatus, 0);
  ASSERT_TRUE(agent->WaitForOutput("End DaemonSpeedTest()", 1, seconds(90))) << agent->Output();
  // The test ran in a process of its own: the agent still has not opened
  // them, so nothing the test used stays resident in the agent.
  std::string maps = MappedFiles(agent->pid());
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libssl"), std::string::npos) << maps;
  std::string out = agent->Output();
  EXPECT_NE(out.find("Test already running"), std::string::npos) << out;
  EXPECT_EQ(out.find("Test failed with a FATAL error"), std::string::npos) << out;
  const std::string page = s.setting("PLOZ_RESULTS_URL") + "/results/";
  int pages = 0;
  for (size_t at = out.find(page); at != std::string::npos; at = out.find(page, at + 1)) ++pages;
  EXPECT_EQ(pages, 1) << out;
  // The service log and the console log, with the login line the agent sent.
  EXPECT_NE(out.find("I: "), std::string::npos);
  EXPECT_NE(out.find("Sending data to server. Data = login\\tdemo\\tlab-1\\n"), std::string::npos)
      << out;
  // The password never leaves the credentials file.
  EXPECT_EQ(out.find("upassword"), std::string::npos);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_NE(agent->Output().find("I'm Stopping!"), std::string::npos);
}

// An agent runs test after test in one process: a service that stalls must
// cost one failed test, not the agent. With the stall limit at 2 s the
// stalled authentication ends as a fatal test error and the agent goes on.
TEST_F(DaemonAgentE2E, AStalledServiceFailsTheTestNotTheAgent) {
  e2e::Standin s({"--fail", "auth_stall=20"});
  auto agent = StartAgent(s, {"daemonmode", creds_, "lab-3", "-printlog"},
                          {"PLOZ_STALL_TIMEOUT=2", "PLOZ_CONNECT_TIMEOUT=2"});
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok")) << agent->Output();
  EXPECT_EQ(s.Admin({"start", "lab-3"}).exitStatus, 0);
  ASSERT_TRUE(agent->WaitForOutput("End DaemonSpeedTest()", 1, seconds(15))) << agent->Output();
  std::string out = agent->Output();
  EXPECT_NE(out.find("Fatal Error (DAEMON) : POST " + s.setting("PLOZ_API_URL") + "/auth?"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(": Timeout was reached"), std::string::npos) << out;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// A result file the agent's test cannot write fails that test, as any
// fatal error of a test does; the agent goes on.
TEST_F(DaemonAgentE2E, AResultFileThatCannotBeWrittenFailsTheTest) {
  e2e::Standin s;
  e2e::TempDir cwd;
  std::filesystem::create_symlink("/dev/full", cwd.path() + "/results.json");
  // The agent, and the test it starts, work where the shell put them.
  auto agent = StartAgent(
      s,
      {"-c", "cd '" + cwd.path() + "' && exec '" + PLOZCLI_BIN + "' daemonmode '" + creds_ +
                 "' lab-4 -download-only -downloadtime 1 -uploadtime 1 -o json "
                 "-printlog"},
      {}, "/bin/sh");
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok")) << agent->Output();
  EXPECT_EQ(s.Admin({"start", "lab-4"}).exitStatus, 0);
  ASSERT_TRUE(agent->WaitForOutput("End DaemonSpeedTest()", 1, seconds(60))) << agent->Output();
  const std::string out = agent->Output();
  EXPECT_NE(out.find("Fatal Error (DAEMON) : Cannot write results.json: No space left on device\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Test failed with a FATAL error.Re-issue the start command to run another "
                     "test."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("has been created"), std::string::npos) << out;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

// A control server of our own on loopback that records every byte the
// agent sends; the stand-in serves the rest of the test.
class RecordingControlServer {
 public:
  RecordingControlServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RecordingControlServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Accept(std::chrono::milliseconds wait) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // What arrived within the wait (stops early at a line feed if asked).
  std::string Read(std::chrono::milliseconds wait, bool oneLine) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (oneLine && got_.find('\n') != std::string::npos) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  void Write(const std::string& text) {
    (void)!::send(conn_, text.data(), text.size(), MSG_NOSIGNAL);
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::string got_;
};

// plozcli started with one standard descriptor closed, as a shell's "2>&-"
// or ">&-" leaves it; the other output descriptor is captured.
class AgentWithAClosedDescriptor {
 public:
  AgentWithAClosedDescriptor(int closed, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {PLOZCLI_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("PLOZ_")) envCopy.emplace_back(*e);
    }
    envCopy.insert(envCopy.end(), env.begin(), env.end());
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      for (int fd : {1, 2}) ::dup2(fd == closed ? null : pipeFds[1], fd);
      ::close(null);
      ::close(closed);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) {
        ploz::MutexLock lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~AgentWithAClosedDescriptor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }
  std::string Output() {
    ploz::MutexLock lock(mu_);
    return output_;
  }
  bool WaitForOutput(const std::string& text, std::chrono::seconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  ploz::Mutex mu_;
  std::string output_ GUARDED_BY(mu_);
};

// A closed standard descriptor must not become the control connection:
// the login is the first line the server reads, and a whole test later it
// has read nothing but keep-alives, no log line and no test output.
TEST_F(DaemonAgentE2E, AClosedStandardDescriptorNeverCarriesOutputToTheServer) {
  e2e::Standin s;
  for (int closed : {2, 1}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    RecordingControlServer control;
    std::vector<std::string> env;
    for (const std::string& kv : s.ClientEnv()) {
      if (!kv.starts_with("PLOZ_CONTROL_ADDR=")) env.push_back(kv);
    }
    env.push_back("PLOZ_CONTROL_ADDR=" + control.address());
    AgentWithAClosedDescriptor agent(
        closed,
        {"daemonmode", creds_, "lab-1", "-downloadtime", "2", "-uploadtime", "2", "-printlog"},
        env);
    ASSERT_TRUE(control.Accept(std::chrono::seconds(30))) << agent.Output();
    EXPECT_EQ(control.Read(std::chrono::seconds(10), true), "login\tdemo\tlab-1\n")
        << agent.Output();
    control.Write("ok\nstart\n");
    // The output still open shows the test's end: the result's address on
    // standard output, the service log's last line on standard error.
    const std::string end = closed == 2 ? s.setting("PLOZ_RESULTS_URL") + "/results/"
                                        : std::string("End DaemonSpeedTest()");
    if (!agent.WaitForOutput(end, seconds(90))) {
      ADD_FAILURE() << "no end of the test seen: " << agent.Output();
      continue;
    }
    std::string sent = control.Read(std::chrono::milliseconds(500), false);
    std::string rest = sent.substr(sent.find('\n') + 1);
    while (rest.starts_with("Pong\n")) rest.erase(0, 5);
    EXPECT_EQ(rest, "") << "the server read more than the login and keep-alives";
  }
}

using e2e::AgentNamed;

TEST_F(DaemonAgentE2E, ADroppedAgentIsBackWithinThreeSeconds) {
  e2e::Standin s;
  auto agent = StartAgent(s, {"daemonmode", creds_, "lab-1", "-printlog"});
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok")) << agent->Output();
  EXPECT_EQ(AgentNamed(s, "lab-1").value("logins", 0), 1);
  const auto dropped = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Admin({"drop", "lab-1"}).exitStatus, 0);
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok", 2, seconds(3)))
      << agent->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, seconds(3));
  EXPECT_NE(agent->Output().find("Will wait for 1 second(s). Attempts = 0"), std::string::npos);
  EXPECT_EQ(AgentNamed(s, "lab-1").value("logins", 0), 2);
  EXPECT_EQ(s.Admin({"drop", "nobody"}).exitStatus, 1);
}

// Two agents cloned from one image log in under the same default name. The
// first keeps it: it answers the ping that the second login sends it, so
// the second is refused, redials with growing waits and never pushes the
// first off; the operator sees where the refused logins come from.
TEST_F(DaemonAgentE2E, TwoClonesSettleWithTheFirstInAndTheOtherBackingOff) {
  e2e::Standin s;
  auto first = StartAgent(s, {"daemonmode", creds_, "-printlog"});
  ASSERT_TRUE(first->WaitForOutput("Server responded with an ok")) << first->Output();
  auto clone = StartAgent(s, {"daemonmode", creds_, "-printlog"});
  // Refused three times: the waits before its redials have grown to 2 s.
  ASSERT_TRUE(clone->WaitForOutput("Will wait for 2 second(s). Attempts = 2", 1, seconds(15)))
      << clone->Output() << s.Output();
  EXPECT_EQ(clone->Output().find("Server responded with an ok"), std::string::npos)
      << clone->Output();
  const std::string firstOut = first->Output();
  EXPECT_NE(firstOut.find("Ping received, sending reply"), std::string::npos) << firstOut;
  EXPECT_EQ(firstOut.find("Reconnecting..."), std::string::npos) << firstOut;

  nlohmann::json a = AgentNamed(s, "machine1");
  ASSERT_TRUE(a.is_object()) << s.Output();
  EXPECT_EQ(a.value("logins", 0), 1) << a.dump();
  EXPECT_GE(a.value("refused_logins", 0), 3) << a.dump();
  const std::string from = a.value("last_refused_from", "");
  EXPECT_TRUE(from.starts_with("127.0.0.1:")) << a.dump();
  EXPECT_NE(from, a.value("address", "")) << a.dump();
  EXPECT_NE(a.value("last_refused_why", "").find("which answered a ping"), std::string::npos)
      << a.dump();
  const std::string log = e2e::ReadFile(s.stateDir() + "/state/requests.log");
  EXPECT_NE(log.find("login user=demo machine=machine1 from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(" refused: the name is held by " + a.value("address", "")), std::string::npos)
      << log;
}

// A holder that stopped answering (its host gone without a word) loses the
// name to the next login, and that login still hears its "ok" within the
// 5 s an agent waits for it.
TEST_F(DaemonAgentE2E, AnAgentTakesItsNameFromAHolderThatNoLongerAnswers) {
  e2e::Standin s;
  const std::string control = s.setting("PLOZ_CONTROL_ADDR");
  int stale = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(control.substr(control.rfind(':') + 1))));
  ASSERT_EQ(::connect(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << control;
  const std::string login = "login\tdemo\tlab-1\n";
  ASSERT_EQ(::send(stale, login.data(), login.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(login.size()));
  for (int i = 0; i < 50 && !AgentNamed(s, "lab-1").is_object(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(AgentNamed(s, "lab-1").is_object()) << s.Output();

  auto agent = StartAgent(s, {"daemonmode", creds_, "lab-1", "-printlog"});
  ASSERT_TRUE(agent->WaitForOutput("Received auth response from server", 1, seconds(15)))
      << agent->Output();
  const std::string out = agent->Output();
  EXPECT_NE(out.find("Server responded with an ok"), std::string::npos) << out;
  EXPECT_EQ(out.find("Recv: ExceededTimeLimit"), std::string::npos) << out;
  nlohmann::json a = AgentNamed(s, "lab-1");
  EXPECT_EQ(a.value("logins", 0), 2) << a.dump();
  EXPECT_NE(e2e::ReadFile(s.stateDir() + "/state/requests.log")
                .find(" did not answer a ping within 4000 ms; the name goes to the login from "),
            std::string::npos);
  // The stale connection was closed after the unanswered ping.
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::recv(stale, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "ok\nping\n");
  ::close(stale);
}

TEST_F(DaemonAgentE2E, PongsAndKeepAlivesAreCountedAndLogged) {
  e2e::Standin s({"--ping-period", "1"});
  // Keep-alive every 0.6 s; the silence limit (3 s) stays above the pings.
  auto agent = StartAgent(s, {"daemonmode", creds_, "lab-1"}, {"PLOZ_DAEMON_TIME_SCALE=100"});
  nlohmann::json a;
  for (int i = 0; i < 100; ++i) {
    a = AgentNamed(s, "lab-1");
    if (a.is_object() && a.value("pongs", 0) >= 2 && a.value("keep_alives", 0) >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(a.is_object()) << s.Output();
  EXPECT_GE(a.value("pongs", 0), 2) << a.dump();
  EXPECT_GE(a.value("keep_alives", 0), 2) << a.dump();
  const std::string last = a.value("last_line", "");
  EXPECT_TRUE(last == "pong" || last == "Pong") << last;
  std::string log = e2e::ReadFile(s.stateDir() + "/state/requests.log");
  EXPECT_NE(log.find("lab-1 < pong"), std::string::npos);
  EXPECT_NE(log.find("lab-1 < Pong"), std::string::npos);
  EXPECT_NE(log.find("(login) < login\\x09demo\\x09lab-1"), std::string::npos) << log;
}

TEST_F(DaemonAgentE2E, OddLinesAreIgnoredAndAnEndlessLineCausesARedial) {
  e2e::Standin s({"--ping-period", "0"});
  auto agent = StartAgent(s, {"daemonmode", creds_, "lab-1", "-printlog"});
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok")) << agent->Output();
  // Unknown and escaped lines are logged and ignored; the ping still works.
  EXPECT_EQ(s.Admin({"send", "lab-1", "\\x1b[2Jhello\\n\\nPING\\n p i n g \\n"}).exitStatus, 0);
  ASSERT_TRUE(agent->WaitForOutput("Ping received, sending reply")) << agent->Output();
  std::string out = agent->Output();
  EXPECT_NE(out.find("Command received = \\x1b[2Jhello\\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b"), std::string::npos);  // no raw escape reaches the terminal
  for (int i = 0; i < 50 && AgentNamed(s, "lab-1").value("pongs", 0) < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(AgentNamed(s, "lab-1").value("pongs", 0), 1);

  // The agent drops the connection once 4096 bytes have come without a line
  // feed, so the rest of the send may fail: only what the agent does counts.
  (void)s.Admin({"send", "lab-1", "--bytes", "1048576"});
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok", 2, seconds(5)))
      << agent->Output();
  EXPECT_NE(agent->Output().find("Error READING : line longer than 4096 bytes"), std::string::npos);
}

TEST_F(DaemonAgentE2E, RefusedRedialsGrowTheWaitUntilALoginResetsIt) {
  e2e::Standin s;
  // Redial waits of 10 ms, 10 ms, 20 ms, 40 ms ...
  auto agent =
      StartAgent(s, {"daemonmode", creds_, "lab-1", "-printlog"}, {"PLOZ_DAEMON_TIME_SCALE=100"});
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok")) << agent->Output();
  ASSERT_EQ(s.Admin({"listen", "off"}).exitStatus, 0);
  ASSERT_EQ(s.Admin({"drop", "lab-1"}).exitStatus, 0);
  ASSERT_TRUE(agent->WaitForOutput("Will wait for 8 second(s). Attempts = 4")) << agent->Output();
  ASSERT_EQ(s.Admin({"listen", "on"}).exitStatus, 0);
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok", 2)) << agent->Output();
  EXPECT_EQ(AgentNamed(s, "lab-1").value("logins", 0), 2);
  // The accepted login started the count afresh.
  ASSERT_EQ(s.Admin({"drop", "lab-1"}).exitStatus, 0);
  ASSERT_TRUE(agent->WaitForOutput("Server responded with an ok", 3)) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("Will wait for 1 second(s). Attempts = 0", 2));
  EXPECT_EQ(s.Admin({"listen", "sideways"}).exitStatus, 2);
}

TEST_F(DaemonAgentE2E, OnlyAnOkAnswerAcceptsTheLogin) {
  struct Case {
    std::vector<std::string> fail;
    bool accepted;
  } cases[] = {
      {{"--fail", "control_login_reply=o k"}, true},
      {{"--fail", "control_login_reply=OK"}, false},
      {{"--fail", "control_login_reply=ok."}, false},
      {{"--fail", "control_login_reply=none"}, false},
      {{"--fail", "control_ping_first=1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail[1]);
    e2e::Standin s(c.fail);
    auto agent = StartAgent(s, {"daemonmode", creds_, "lab-1", "-printlog"});
    ASSERT_TRUE(agent->WaitForOutput("Received auth response from server")) << agent->Output();
    // A listener would have answered the "ping" that came first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string out = agent->Output();
    EXPECT_EQ(out.find("Server responded with an ok") != std::string::npos, c.accepted) << out;
    EXPECT_EQ(out.find("Data = pong") != std::string::npos, false) << out;
  }
}

TEST_F(DaemonAgentE2E, ANameWithAControlCharacterIsRefusedAtStart) {
  e2e::Standin s;
  for (const std::string& machine : {std::string("lab\t1"), std::string("lab\n1")}) {
    e2e::ProcessResult r =
        e2e::RunProcess(PLOZCLI_BIN, {"daemonmode", creds_, machine}, s.ClientEnv(), seconds(30));
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "The user name and the machine name must not contain control characters.\n");
  }
}

TEST_F(DaemonAgentE2E, WithoutAControlServerRedialsWithDoublingWaitsThenExitsTwo) {
  e2e::Standin s;
  // Port 1 on loopback: nothing listens there, every dial is refused.
  std::vector<std::string> env = {"PLOZ_CONTROL_ADDR=127.0.0.1:1", "PLOZ_DAEMON_TIME_SCALE=1000"};
  auto agent = StartAgent(s, {"daemonmode", creds_, "lab-1", "-printlog"}, env);
  int status = agent->Wait(seconds(120));
  std::string out = agent->Output();
  EXPECT_EQ(status, 2) << out;
  int64_t wait = 1;
  size_t at = 0;
  for (int attempt = 0; attempt < 17; ++attempt) {
    const std::string line = "Will wait for " + std::to_string(wait) +
                             " second(s). Attempts = " + std::to_string(attempt) + "\n";
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << out;
    if (attempt > 0) wait *= 2;
  }
  EXPECT_NE(out.find("Too many failed reconnection attempts. Exiting...\n", at), std::string::npos);
}

}  // namespace
