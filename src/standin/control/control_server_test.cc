// The control server as an agent sees it: login, pings, "start", and what
// it refuses.
#include "standin/control/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standin/access/credentials.h"
#include "standin/admin/admin_client.h"
#include "standin/service/service_testing.h"
#include "standin/serving/request_log.h"
#include "standin/store/store.h"

namespace standin {
namespace {

using nlohmann::json;

// The control server's side of the agent protocol.
class ControlPeer {
 public:
  explicit ControlPeer(int port) : fd_(Connect("127.0.0.1", port)) {}
  // Dials from the loopback address from, as another host would.
  ControlPeer(int port, const std::string& from)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ControlPeer() {
    if (fd_ >= 0) close(fd_);
  }
  ControlPeer(const ControlPeer&) = delete;
  ControlPeer& operator=(const ControlPeer&) = delete;
  int fd() const { return fd_; }
  // This end as the server names its peer: "127.0.0.1:54321".
  std::string Address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& s) { return SendText(fd_, s); }
  // The next line without its line feed; "<closed>" or "<timeout>".
  std::string Line(int timeoutMs = 5000) {
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return "<timeout>";
      char buf[4096];
      ssize_t k = recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) return "<closed>";
      pending_.append(buf, static_cast<size_t>(k));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

TEST(ServiceTest, ControlServerLogsInPingsAndStartsAgents) {
  Standin s({"--ping-period", "1"});
  ASSERT_EQ(s.error, "");
  ControlPeer agent(s.controlPort());
  ASSERT_TRUE(agent.Send("login\tdemo\tlab-1\n"));
  EXPECT_EQ(agent.Line(), "ok");
  EXPECT_EQ(agent.Line(3000), "ping");
  agent.Send("pong\n");

  std::string out;
  ASSERT_EQ(RunAdminCommand({"--state-dir", s.stateDir(), "agents"}, &out), 0) << out;
  json agents = json::parse(out);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["machine"], "lab-1");
  EXPECT_EQ(agents[0]["user"], "demo");

  ASSERT_EQ(RunAdminCommand({"--state-dir", s.stateDir(), "start", "lab-1"}, &out), 0) << out;
  std::string line;
  while ((line = agent.Line()) == "ping") {
  }
  EXPECT_EQ(line, "start");
  EXPECT_EQ(RunAdminCommand({"--state-dir", s.stateDir(), "start", "lab-2"}, &out), 1);
  EXPECT_EQ(out, "ploz-standin admin: no agent is logged in as lab-2\n");
}

TEST(ServiceTest, ControlServerRefusesStrangersAndEndlessLines) {
  Standin s;
  ASSERT_EQ(s.error, "");
  struct Case {
    std::string first;
    std::string answer;
  } cases[] = {
      {"login\tmallory\tm1\n", "refused"},
      {"hello\n", "refused"},
      {"login demo m1\n", "refused"},  // blanks, not tabs
      {std::string(10000, 'x'), "<closed>"},
  };
  for (const auto& c : cases) {
    ControlPeer p(s.controlPort());
    p.Send(c.first);
    EXPECT_EQ(p.Line(), c.answer) << c.first.substr(0, 20);
    if (c.answer == "refused") {
      EXPECT_EQ(p.Line(), "<closed>");
    }
  }
  ControlPeer ok(s.controlPort());
  ok.Send("login\tdemo\tm1\r\n");
  EXPECT_EQ(ok.Line(), "ok");
}

TEST(ServiceTest, SilentControlServerNeverAnswers) {
  Standin s({"--fail", "control_silent=1", "--ping-period", "1"});
  ASSERT_EQ(s.error, "");
  ControlPeer p(s.controlPort());
  p.Send("login\tdemo\tm1\n");
  EXPECT_EQ(p.Line(1500), "<timeout>");
}

TEST(ServiceTest, StartOnLoginSendsStartAfterOk) {
  Standin s({"--start-on-login"});
  ASSERT_EQ(s.error, "");
  ControlPeer p(s.controlPort());
  p.Send("login\tdemo\tm1\n");
  EXPECT_EQ(p.Line(), "ok");
  EXPECT_EQ(p.Line(), "start");
}

// A control server on its own, with a bound or a ping period a test picks,
// its log in a fresh temporary directory.
class LoneControlServer {
 public:
  explicit LoneControlServer(ControlConfig config,
                             const std::vector<Account>& accounts = {{"demo", "demo"}})
      : credentials_({}, std::chrono::seconds(60)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "control-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    if (auto e = store_.Open(dir_ + "/standin.db")) error = e->message();
    if (auto e = credentials_.LoadAccounts(accounts, &store_)) error = e->message();
    if (auto e = log_.Open(dir_ + "/requests.log")) error = e->message();
    server = std::make_unique<ControlServer>(std::move(config), &credentials_, &log_);
    if (error.empty()) {
      if (auto e = server->Start(0)) error = e->message();
    }
  }
  ~LoneControlServer() {
    server->Stop();
    std::filesystem::remove_all(dir_);
  }
  std::string Log() const { return ReadAll(dir_ + "/requests.log"); }
  // Waits up to 15 s for text to show in the log.
  bool LogShows(const std::string& text) const {
    for (int i = 0; i < 300; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool Lists(const std::string& machine) { return Agent(machine).has_value(); }
  std::optional<AgentInfo> Agent(const std::string& machine) {
    for (const AgentInfo& a : server->Agents()) {
      if (a.machine == machine) return a;
    }
    return std::nullopt;
  }

  std::string error;
  std::unique_ptr<ControlServer> server;

 private:
  std::string dir_;
  Store store_;
  Credentials credentials_;
  RequestLog log_;
};

// Each agent costs a few hundred bytes now, not a thread, so a fleet well
// past the old fixed cap of 256 stays logged in at once and each agent
// still gets what is sent to it.
TEST(ControlServerTest, HoldsHundredsOfAgentsAtOnce) {
  // Room on the three test servers for the four starts below, none of which
  // becomes a test; each agent from an address of its own, so that no start
  // waits for the claim of another's.
  Standin s({"--tests-per-server", "2"});
  ASSERT_EQ(s.error, "");
  constexpr int kAgents = 400;
  std::vector<std::unique_ptr<ControlPeer>> fleet;
  for (int i = 0; i < kAgents; ++i) {
    fleet.push_back(std::make_unique<ControlPeer>(
        s.controlPort(), "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)));
    ASSERT_GE(fleet.back()->fd(), 0) << "dial " << i;
    ASSERT_TRUE(fleet.back()->Send("login\tdemo\tfleet-" + std::to_string(i) + "\n"));
  }
  for (int i = 0; i < kAgents; ++i) ASSERT_EQ(fleet[i]->Line(), "ok") << "agent " << i;

  std::string out;
  ASSERT_EQ(RunAdminCommand({"--state-dir", s.stateDir(), "agents"}, &out), 0) << out;
  json agents = json::parse(out);
  ASSERT_EQ(agents.size(), static_cast<size_t>(kAgents));
  for (int i : {0, 255, 256, kAgents - 1}) {
    const std::string machine = "fleet-" + std::to_string(i);
    ASSERT_EQ(RunAdminCommand({"--state-dir", s.stateDir(), "start", machine}, &out), 0) << out;
    EXPECT_EQ(fleet[i]->Line(), "start") << machine;
  }
  // The line went to that agent alone.
  EXPECT_EQ(fleet[1]->Line(200), "<timeout>");
}

// A connection the server cannot take is closed unanswered, and the log says
// whose it was: past the bound it was given, and when the process is out of
// descriptors.
TEST(ControlServerTest, LogsEveryConnectionItCannotAdmitWithItsPeer) {
  struct Case {
    const char* name;
    size_t bound;
    bool exhaustDescriptors;
    std::string why;
  } cases[] = {
      {"past the bound", 2, false, ": 2 connections already open, the most allowed"},
      {"out of descriptors", 0, true, std::string(": ") + strerror(EMFILE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlConfig config;
    config.maxConnections = c.bound;
    LoneControlServer s(config);
    ASSERT_EQ(s.error, "");
    std::vector<std::unique_ptr<ControlPeer>> admitted;
    for (size_t i = 0; i < c.bound; ++i) {
      admitted.push_back(std::make_unique<ControlPeer>(s.server->port()));
      admitted.back()->Send("login\tdemo\tm" + std::to_string(i) + "\n");
      ASSERT_EQ(admitted.back()->Line(), "ok");
    }

    // The socket exists before the limit is lowered: dialling takes no new
    // descriptor, accepting does.
    int lateFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lateFd, 0);
    rlimit saved{};
    std::vector<int> fillers;
    if (c.exhaustDescriptors) {
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
      int highest = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(e.path().filename().string()));
      }
      rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(highest + 4);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
      for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    }
    // Until the limit is back, nothing here may open a file: the refusal
    // shows on the socket itself, as its end.
    const int fillError = errno;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(s.server->port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int dialled = connect(lateFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(lateFd, reinterpret_cast<sockaddr*>(&local), &len);
    timeval tv{5, 0};
    setsockopt(lateFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    const ssize_t got = recv(lateFd, &byte, 1, 0);
    const int recvError = errno;
    for (int fd : fillers) close(fd);
    if (c.exhaustDescriptors) {
      setrlimit(RLIMIT_NOFILE, &saved);
      EXPECT_EQ(fillError, EMFILE);
    }
    close(lateFd);
    ASSERT_EQ(dialled, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && recvError == ECONNRESET))
        << "a refused connection was answered or kept: " << got << " " << strerror(recvError);
    const std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    EXPECT_TRUE(s.LogShows("cannot admit a connection from " + peer + c.why)) << s.Log();

    // Refusing one costs the server nothing: those admitted are served, and
    // once one leaves, the next dial is admitted.
    admitted.clear();
    for (int i = 0; i < 250 && !s.server->Agents().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ControlPeer next(s.server->port());
    next.Send("login\tdemo\tnext\n");
    EXPECT_EQ(next.Line(), "ok");
  }
}

// One thread serves every agent, so an agent that stops reading must cost
// the others nothing: what is sent to it waits in its own bounded queue, and
// when it takes nothing for long it is let go.
TEST(ControlServerTest, AgentThatNeverReadsStallsNoOne) {
  // With pings the kernel gives up on the shut window within one period;
  // without them the stall limit ends the connection.
  struct Case {
    int pingPeriod;
    std::string why;
  } cases[] = {
      {1, "closed: nothing sent to it got through for 500 ms"},
      {0, "connection of deaf closed: it took no bytes for 10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pingPeriod);
    ControlConfig config;
    config.pingPeriodSeconds = c.pingPeriod;
    LoneControlServer s(config);
    ASSERT_EQ(s.error, "");
    ControlPeer deaf(s.server->port());
    deaf.Send("login\tdemo\tdeaf\n");
    ASSERT_EQ(deaf.Line(), "ok");
    // Far more than the socket buffers hold; the call queues it and returns.
    // As much again cannot be queued behind it.
    EXPECT_EQ(s.server->SendRaw("deaf", std::string(16 << 20, 'x')), std::nullopt);
    std::optional<ploz::Error> more = s.server->SendRaw("deaf", std::string(16 << 20, 'y'));
    ASSERT_TRUE(more.has_value());
    EXPECT_NE(more->message().find("still unsent"), std::string::npos) << more->message();

    ControlPeer other(s.server->port());
    other.Send("login\tdemo\tother\n");
    EXPECT_EQ(other.Line(2000), "ok");
    if (c.pingPeriod > 0) {
      EXPECT_EQ(other.Line(2500), "ping");
    }
    EXPECT_EQ(s.server->StartTest("other"), std::nullopt);
    std::string line;
    while ((line = other.Line(2000)) == "ping") {
    }
    EXPECT_EQ(line, "start");

    EXPECT_TRUE(s.LogShows(c.why)) << s.Log();
    EXPECT_FALSE(s.Lists("deaf"));
    EXPECT_TRUE(s.Lists("other"));
  }
}

// Lines arrive in any cut: split across reads, several in one read, up to
// the cap and one byte past it.
TEST(ControlServerTest, FramesLinesWhateverTheCut) {
  LoneControlServer s(ControlConfig{});
  ASSERT_EQ(s.error, "");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one, with a pause between
    std::string answer;               // the first line back
    std::string machine;              // listed afterwards, if any
  } cases[] = {
      {"login in three pieces", {"log", "in\tdemo\tcut", "-1\n"}, "ok", "cut-1"},
      {"login and keep-alives in one piece",
       {"login\tdemo\tcut-2\npong\nPong\nPong\n"},
       "ok",
       "cut-2"},
      {"a line of exactly the cap", {std::string(4096, 'a') + "\n"}, "refused", ""},
      {"a line one byte past the cap",
       {std::string(2048, 'a'), std::string(2049, 'a')},
       "<closed>",
       ""},
      {"past the cap after the login", {"login\tdemo\tcut-3\n", std::string(5000, 'b')}, "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPeer p(s.server->port());
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(p.Send(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(p.Line(), c.answer);
    if (c.machine.empty()) {
      if (c.answer == "ok") {
        EXPECT_EQ(p.Line(), "<closed>");
      }
      continue;
    }
    std::vector<AgentInfo> agents = s.server->Agents();
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const AgentInfo& a) { return a.machine == c.machine; });
    ASSERT_NE(it, agents.end());
    EXPECT_EQ(it->user, "demo");
    const bool keepAlives = c.pieces.size() == 1;
    EXPECT_EQ(it->pongs, keepAlives ? 1 : 0);
    EXPECT_EQ(it->keepAlives, keepAlives ? 2 : 0);
  }
  EXPECT_FALSE(s.Lists("cut-3"));
  EXPECT_NE(s.Log().find("agent cut-3 disconnected"), std::string::npos);
}

// A peer that has logged in as machine; null (with a failure) if it was not
// let in.
std::unique_ptr<ControlPeer> LoggedIn(int port, const std::string& machine) {
  auto p = std::make_unique<ControlPeer>(port);
  p->Send("login\tdemo\t" + machine + "\n");
  if (std::string answer = p->Line(); answer != "ok") {
    ADD_FAILURE() << machine << " got " << answer;
    return nullptr;
  }
  return p;
}

// A control server whose machine name is held by a peer, with the wait for
// the holder's answer a test picks.
struct HeldName {
  HeldName(std::chrono::milliseconds wait, const std::string& name)
      : machine(name), s([wait] {
          ControlConfig config;
          config.holderAnswerWait = wait;
          return config;
        }()) {
    if (s.error.empty()) holder = LoggedIn(s.server->port(), machine);
  }
  bool ok() const { return s.error.empty() && holder; }
  // A newcomer's login of the name, and the ping that it sends the holder.
  std::unique_ptr<ControlPeer> Claim() {
    auto p = std::make_unique<ControlPeer>(s.server->port());
    p->Send("login\tdemo\t" + machine + "\n");
    EXPECT_EQ(holder->Line(), "ping");
    return p;
  }

  const std::string machine;
  LoneControlServer s;
  std::unique_ptr<ControlPeer> holder;
};

// A second login of a held name pings the holder: a holder that answers
// keeps the name and the newcomer is refused (and listed as such); one that
// does not answer, or leaves, gives the name to the newcomer. A keep-alive
// is no answer: an agent that missed its "ok" sends those but never answers
// a ping, and must not keep a name it cannot serve.
TEST(ControlServerTest, AHeldNameGoesToANewcomerOnlyWhenItsHolderIsGone) {
  enum class Holder { kAnswers, kSilent, kOnlyKeepAlive, kLeaves };
  struct Case {
    const char* name;
    Holder holder;
    bool newcomerGetsName;
  } cases[] = {
      {"answers", Holder::kAnswers, false},
      {"silent", Holder::kSilent, true},
      {"keep-alive only", Holder::kOnlyKeepAlive, true},
      {"leaves", Holder::kLeaves, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wait = std::chrono::milliseconds(1500);
    HeldName h(wait, "machine1");
    ASSERT_TRUE(h.ok()) << h.s.error;
    LoneControlServer& s = h.s;
    ControlPeer& holder = *h.holder;
    const auto claimed = std::chrono::steady_clock::now();
    std::unique_ptr<ControlPeer> claim = h.Claim();
    ControlPeer& newcomer = *claim;
    if (c.holder == Holder::kAnswers) holder.Send("pong\n");
    if (c.holder == Holder::kOnlyKeepAlive) holder.Send("Pong\n");
    if (c.holder == Holder::kLeaves) holder.Close();
    const std::string answer = newcomer.Line();
    const auto waited = std::chrono::steady_clock::now() - claimed;

    std::optional<AgentInfo> listed = s.Agent("machine1");
    ASSERT_TRUE(listed);
    if (c.newcomerGetsName) {
      EXPECT_EQ(answer, "ok");
      EXPECT_EQ(listed->address, newcomer.Address());
      EXPECT_EQ(listed->logins, 2);
      EXPECT_EQ(listed->refusedLogins, 0);
      // Only a holder that answers nothing is waited for in full.
      EXPECT_EQ(waited >= wait, c.holder != Holder::kLeaves);
      if (c.holder != Holder::kLeaves) {
        EXPECT_EQ(holder.Line(), "<closed>");
        EXPECT_TRUE(s.LogShows("agent machine1 at " + holder.Address() +
                               " did not answer a ping within 1500 ms; the name goes to the "
                               "login from " +
                               newcomer.Address()));
      }
    } else {
      EXPECT_EQ(answer, "refused");
      EXPECT_EQ(newcomer.Line(), "<closed>");
      EXPECT_LT(waited, wait);
      EXPECT_EQ(listed->address, holder.Address());
      EXPECT_EQ(listed->logins, 1);
      EXPECT_EQ(listed->refusedLogins, 1);
      EXPECT_EQ(listed->lastRefusedFrom, newcomer.Address());
      EXPECT_GE(listed->lastRefusedSeconds, 0);
      EXPECT_TRUE(s.LogShows("login user=demo machine=machine1 from " + newcomer.Address() +
                             " refused: the name is held by " + holder.Address() +
                             ", which answered a ping"));
      // The holder is served as before.
      ASSERT_EQ(s.server->StartTest("machine1"), std::nullopt);
      EXPECT_EQ(holder.Line(), "start");
    }
  }
}

// While one newcomer waits for the holder's answer, another login of the
// name is refused at once; a newcomer that gives up leaves the holder as it
// was, and the next one is checked afresh.
TEST(ControlServerTest, OneCheckOfAHeldNameAtATime) {
  const auto wait = std::chrono::milliseconds(3000);
  HeldName h(wait, "lab-1");
  ASSERT_TRUE(h.ok()) << h.s.error;
  LoneControlServer& s = h.s;
  ControlPeer& holder = *h.holder;
  std::unique_ptr<ControlPeer> first = h.Claim();
  ControlPeer second(s.server->port());
  second.Send("login\tdemo\tlab-1\n");
  EXPECT_EQ(second.Line(1000), "refused");
  EXPECT_TRUE(s.LogShows("from " + second.Address() +
                         " refused: another login of the name is waiting for " + holder.Address() +
                         " to answer"));
  first->Close();
  // Past the first newcomer's deadline the holder still has the name.
  std::this_thread::sleep_for(wait + std::chrono::milliseconds(500));
  std::optional<AgentInfo> listed = s.Agent("lab-1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->address, holder.Address());

  std::unique_ptr<ControlPeer> third = h.Claim();
  holder.Send("pong\n");
  EXPECT_EQ(third->Line(), "refused");
  listed = s.Agent("lab-1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->refusedLogins, 2);
  EXPECT_EQ(listed->lastRefusedFrom, third->Address());
}

// Logins from outside the networks an account is held to are refused
// whatever name they give; an account's own networks replace the common ones.
TEST(ControlServerTest, AgentNetworksDecideWhereAnAccountMayLogInFrom) {
  struct Case {
    std::vector<std::string> everyAccount;
    std::vector<std::string> lab;  // the lab account's own
    std::string user;
    std::string from;
    bool accepted;
  } cases[] = {
      {{}, {}, "lab", "127.0.0.9", true},
      {{"127.0.0.0/30"}, {}, "lab", "127.0.0.3", true},
      {{"127.0.0.0/30"}, {}, "lab", "127.0.0.4", false},
      {{"127.0.0.0/30", "127.0.0.16/28"}, {}, "demo", "127.0.0.20", true},
      {{"127.0.0.0/30"}, {"127.0.0.8/29"}, "lab", "127.0.0.9", true},
      {{"127.0.0.0/30"}, {"127.0.0.8/29"}, "lab", "127.0.0.2", false},
      {{"127.0.0.0/30"}, {"127.0.0.8/29"}, "demo", "127.0.0.9", false},
      {{}, {"127.0.0.8/29"}, "demo", "127.0.0.2", true},
      {{"::1"}, {}, "demo", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " from " + c.from);
    ControlConfig config;
    for (const std::string& n : c.everyAccount) {
      config.agentNetworks.everyAccount.push_back(*ParseAgentNetwork(n));
    }
    for (const std::string& n : c.lab) {
      config.agentNetworks.byAccount["lab"].push_back(*ParseAgentNetwork(n));
    }
    LoneControlServer s(config, {{"demo", "demo"}, {"lab", "lab"}});
    ASSERT_EQ(s.error, "");
    ControlPeer agent(s.server->port(), c.from);
    ASSERT_GE(agent.fd(), 0);
    agent.Send("login\t" + c.user + "\tm1\n");
    EXPECT_EQ(agent.Line(), c.accepted ? "ok" : "refused");
    EXPECT_EQ(s.Lists("m1"), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(s.LogShows("login user=" + c.user + " machine=m1 from " + agent.Address() +
                             " refused: the address is outside the agent networks of " + c.user));
    }
  }
}

// Every listen address takes agents on the one port, and "listen off" and
// "listen on" close and reopen all of them together.
TEST(ControlServerTest, EveryListenAddressTakesAgents) {
  ControlConfig config;
  config.listenAddresses = {"127.0.0.1", "127.0.0.9"};
  LoneControlServer s(config);
  ASSERT_EQ(s.error, "");
  const int port = s.server->port();
  // The first line a login on addr gets back, or "<refused>".
  auto login = [port](const std::string& addr, const std::string& machine) {
    int fd = Connect(addr, port);
    if (fd < 0) return std::string("<refused>");
    SendText(fd, "login\tdemo\t" + machine + "\n");
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    close(fd);
    return line;
  };
  for (bool open : {true, false, true}) {
    SCOPED_TRACE(open ? "listening" : "not listening");
    ASSERT_EQ(s.server->SetListening(open), std::nullopt);
    for (const char* addr : {"127.0.0.1", "127.0.0.9"}) {
      EXPECT_EQ(login(addr, std::string("m-") + addr), open ? "ok" : "<refused>") << addr;
    }
  }
  EXPECT_EQ(s.server->port(), port);
}

}  // namespace
}  // namespace standin
