// The control server as an agent sees it: login, pings, "start", and what
// it refuses.
#include "standin/control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standin/admin_client.h"
#include "standin/service_testing.h"

namespace standin {
namespace {

using nlohmann::json;

// The control server's side of the agent protocol.
class ControlPeer {
 public:
  // A negative fd_ stands for no open socket, which is why the destructor tests it before closing.
  explicit ControlPeer(int port) : fd_(Connect("127.0.0.1", port)) {}
  ~ControlPeer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::string& s) { return SendText(fd_, s); }
  // The next line without its line feed; "<closed>" or "<timeout>".
  std::string Line(int timeoutMs = 5000) {
    // TCP keeps no line boundaries, so one recv may bring part of a line or several. If
    // "ok\nstart\n" arrives at once, this call returns "ok" and the next finds "start" in pending_
    // without touching the socket.
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // timeoutMs bounds each wait for more bytes, not the whole call: a line that trickles in can
      // take longer.
      if (poll(&p, 1, timeoutMs) <= 0) return "<timeout>";
      char buf[4096];
      ssize_t k = recv(fd_, buf, sizeof buf, 0);
      // A reset connection (recv gives -1) counts as closed just like an orderly end, and an
      // unfinished line left in pending_ is not reported.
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
  // With a ping each second, some may already be queued ahead of the answer to the admin command,
  // so they are skipped here.
  while ((line = agent.Line()) == "ping") {
  }
  EXPECT_EQ(line, "start");
  // No agent logged in as lab-2, so the command exits with 1 and prints the error as JSON.
  EXPECT_EQ(RunAdminCommand({"--state-dir", s.stateDir(), "start", "lab-2"}, &out), 1);
  EXPECT_EQ(out, "{\"error\":\"no agent logged in as lab-2\"}\n");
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
  // A malformed or unknown login is told "refused" and then cut off, while 10000 bytes without a
  // line feed get the close alone.
  for (const auto& c : cases) {
    ControlPeer p(s.controlPort());
    p.Send(c.first);
    EXPECT_EQ(p.Line(), c.answer) << c.first.substr(0, 20);
    if (c.answer == "refused") {
      EXPECT_EQ(p.Line(), "<closed>");
    }
  }
  // The same server still accepts a good login after those refusals, here with a carriage return
  // before the line feed.
  ControlPeer ok(s.controlPort());
  ok.Send("login\tdemo\tm1\r\n");
  EXPECT_EQ(ok.Line(), "ok");
}

TEST(ServiceTest, SilentControlServerNeverAnswers) {
  Standin s({"--fail", "control_silent=1", "--ping-period", "1"});
  ASSERT_EQ(s.error, "");
  ControlPeer p(s.controlPort());
  p.Send("login\tdemo\tm1\n");
  // The wait of 1500 ms outlasts the ping period of one second, so the timeout covers a missing
  // ping as well as a missing "ok".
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

}  // namespace
}  // namespace standin
