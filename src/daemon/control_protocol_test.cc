#include "daemon/control_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/runtime.h"
#include "daemon/loopback_peer_testing.h"
#include "daemon/manual_clock_testing.h"
#include "daemon/recording_logs_testing.h"
#include "platform/thread_limit_testing.h"

namespace ploz {
namespace {

void WaitUntilGreeted(const Client& client) {
  for (int i = 0; i < 5000; ++i) {
    ConnectionPtr c = client.current();
    if (c && c->greeted()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the login was never judged";
}

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_peer::LoopbackPeer;
using testing_peer::PeerConn;

// An agent (client and protocol) on a manual clock, dialling a scripted peer.
class DaemonAgentTest : public ::testing::Test {
 protected:
  explicit DaemonAgentTest(std::string address = "") : address_(std::move(address)) {}

  void Start() {
    R_.Flags().WebUsername = "ann";
    R_.Flags().MachineName = "lab-1";
    client_ = std::make_unique<Client>(address_.empty() ? peer_.address() : address_, clock_,
                                       logs_.logs());
    protocol_ = std::make_unique<ControlProtocol>(
        R_, *client_, DaemonTiming{}, [this](int status) { exitStatus_ = status; },
        [this] { return Draw(); });
    protocol_->Attach();
    dialler_ = std::thread([this] { client_->Run(); });
  }
  void TearDown() override {
    if (dialler_.joinable()) {
      client_->Stop();  // cancels the waits, so Run returns
      dialler_.join();
    }
  }
  // Moves the clock by step until done() holds; false if it never does.
  bool AdvanceUntil(const std::function<bool()>& done, std::chrono::seconds step, int max = 400) {
    for (int i = 0; i < max; ++i) {
      if (done()) return true;
      clock_.Advance(step);
      std::this_thread::sleep_for(milliseconds(5));
    }
    return done();
  }
  // Accepts the next dial, moving the clock by step meanwhile (zero: it
  // waits in real time only), and reads its login line.
  std::unique_ptr<PeerConn> AcceptLogin(std::chrono::seconds step = seconds(0)) {
    std::unique_ptr<PeerConn> conn;
    AdvanceUntil([&] { return (conn = peer_.Accept(milliseconds(20))) != nullptr; }, step);
    EXPECT_NE(conn, nullptr);
    if (conn) {
      EXPECT_EQ(conn->ReadLine(), "login\tann\tlab-1\n");
    }
    return conn;
  }
  // Waits until the current connection's login was judged: a keep-alive
  // tick before that is skipped, so a test that moves the clock to a tick
  // must not move it earlier.
  void WaitGreeted() { WaitUntilGreeted(*client_); }
  // Moves the clock once as many timers as given wait on it. Safe only for
  // timers with a fixed end (the keep-alive ticks).
  void AdvanceWhenWaiting(Clock::Duration d, int waiters = 1) {
    for (int i = 0; i < 5000 && clock_.Waiters() < waiters; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    clock_.Advance(d);
  }

  // The protocol's random draws, in the order it asks for them; once they
  // run out, 0: the shortest redial wait and the keep-alive's first tick a
  // whole period after the dial.
  double Draw() {
    MutexLock lock(drawsMu_);
    if (draws_.empty()) return 0.0;
    double u = draws_.front();
    draws_.erase(draws_.begin());
    return u;
  }

  void SetDraws(std::vector<double> draws) {
    MutexLock lock(drawsMu_);
    draws_ = std::move(draws);
  }
  // Waits until no more than n draws are left: a new connection's
  // keep-alive draws on its own task, maybe after the test moved on.
  bool WaitForDrawsLeft(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        MutexLock lock(drawsMu_);
        if (draws_.size() <= n) return true;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }

  Mutex drawsMu_;
  std::vector<double> draws_ GUARDED_BY(drawsMu_);
  std::string address_;
  LoopbackPeer peer_;
  ManualClock clock_;
  RecordingLogs logs_;
  PlozAppRuntime R_;
  std::atomic<int> exitStatus_{-1};
  std::unique_ptr<Client> client_;
  std::unique_ptr<ControlProtocol> protocol_;
  std::thread dialler_;
};

// A test whose task cannot be started (a limit on processes) leaves the
// agent as it was: connected, answering pings, free to take the next
// start command; it does not abort.
using DaemonAgentDeathTest = DaemonAgentTest;
TEST_F(DaemonAgentDeathTest, AStartWhoseTestCannotBeginLeavesTheAgentReady) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start();
        auto conn = AcceptLogin();
        conn->Write("ok\n");
        const bool loggedIn = logs_.WaitFor("S: Server responded with an ok");
        WaitGreeted();
        fixture::ForbidNewThreads();
        conn->Write("start\n");
        const bool warned = logs_.WaitFor(
            "W: Cannot start the test: Unable to start a thread: Resource temporarily "
            "unavailable");
        const bool idle = !R_.runningTest;
        conn->Write("ping\n");
        const bool answered = conn->ReadLine() == "pong\n";
        std::fprintf(stderr, "login=%d warned=%d idle=%d pong=%d\n", loggedIn, warned, idle,
                     answered);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "login=1 warned=1 idle=1 pong=1\n");
}

TEST_F(DaemonAgentTest, LoginAnswersAreComparedCleanedAndExactly) {
  struct Case {
    const char* answer;
    bool accepted;
  } cases[] = {
      {"ok\n", true},   {"o k\n", true},   {" ok\r\n", true}, {"OK\n", false},
      {"ok.\n", false}, {"ping\n", false}, {"okay\n", false},
  };
  Start();
  int lost = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto conn = AcceptLogin(seconds(1));
    ASSERT_NE(conn, nullptr);
    conn->Write(c.answer);
    ASSERT_TRUE(
        logs_.WaitFor("S: Received auth response from server", static_cast<int>(&c - cases) + 1));
    WaitGreeted();
    conn->Write("ping\n");
    if (c.accepted) {
      EXPECT_EQ(conn->ReadLine(), "pong\n");
      EXPECT_EQ(protocol_->ReconnectAttempts(), 0);
    } else {
      // No listener: the ping goes unanswered, and the next line the server
      // sees is the keep-alive.
      AdvanceWhenWaiting(seconds(60));
      EXPECT_EQ(conn->ReadLine(), "Pong\n");
    }
    // Drop it; an agent without a listener notices only by writing or by
    // the silence check, so the clock moves until it does.
    conn.reset();
    ++lost;
    ASSERT_TRUE(AdvanceUntil([&] { return logs_.Count("S: Reconnecting...") == lost; },
                             seconds(c.accepted ? 0 : 60), 20));
  }
  EXPECT_EQ(logs_.Count("S: Server responded with an ok"), 3);
  // The service manager's status follows the login state.
  EXPECT_EQ(logs_.Count("N: Logged in as lab-1"), 3);
}

// A login accepted and the connection lost at once: the reader that sees
// the loss and the task that took the "ok" run side by side, and the redial
// must still start the schedule over. Repeated, since one cycle rarely hits
// the window.
TEST_F(DaemonAgentTest, ALossRightAfterAnAcceptedLoginStartsTheScheduleOver) {
  Start();
  constexpr int kCycles = 120;
  for (int i = 1; i <= kCycles; ++i) {
    auto conn = AcceptLogin(seconds(1));
    ASSERT_NE(conn, nullptr) << "cycle " << i;
    conn->Write("ok\n");
    conn.reset();
    ASSERT_TRUE(logs_.WaitFor("S: Reconnecting...", i)) << "cycle " << i;
  }
  auto willWait = [&] {
    int n = 0;
    for (const std::string& line : logs_.Lines()) n += line.starts_with("S: Will wait for ");
    return n;
  };
  for (int i = 0; i < 5000 && willWait() < kCycles; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  int waits = 0;
  std::vector<std::string> stale;
  for (const std::string& line : logs_.Lines()) {
    if (!line.starts_with("S: Will wait for ")) continue;
    ++waits;
    if (line != "S: Will wait for 1 second(s). Attempts = 0") stale.push_back(line);
  }
  EXPECT_GE(waits, kCycles);
  EXPECT_EQ(stale, std::vector<std::string>{}) << stale.size() << " of " << waits;
}

TEST_F(DaemonAgentTest, SilenceOfMoreThan300SecondsDropsTheConnectionAndRedials) {
  Start();
  auto conn = AcceptLogin();
  conn->Write("ok\n");
  ASSERT_TRUE(logs_.WaitFor("S: Server responded with an ok"));
  WaitGreeted();
  conn->Write("ping\n");
  EXPECT_EQ(conn->ReadLine(), "pong\n");
  // Keep-alive ticks at 60 ... 300 s after the dial: 300 whole seconds of
  // silence are still accepted.
  for (int tick = 1; tick <= 5; ++tick) {
    AdvanceWhenWaiting(seconds(60));
    EXPECT_EQ(conn->ReadLine(), "Pong\n") << tick;
  }
  AdvanceWhenWaiting(seconds(60));
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(logs_.Count("I: Disconnection timeout expired"), 1);
  // The last dial was 360 s ago, so the 1 s wait is over at the first check.
  auto again = AcceptLogin(seconds(1));
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(logs_.Count("S: Will wait for 1 second(s). Attempts = 0"), 1);
}

TEST_F(DaemonAgentTest, APingEvery300SecondsKeepsTheConnection) {
  Start();
  auto conn = AcceptLogin();
  conn->Write("ok\n");
  ASSERT_TRUE(logs_.WaitFor("S: Server responded with an ok"));
  WaitGreeted();
  for (int tick = 1; tick <= 12; ++tick) {
    if (tick % 5 == 0) {
      conn->Write("ping\n");
      EXPECT_EQ(conn->ReadLine(), "pong\n");
    }
    AdvanceWhenWaiting(seconds(60));
    EXPECT_EQ(conn->ReadLine(), "Pong\n") << tick;
  }
  EXPECT_EQ(logs_.Count("I: Disconnection timeout expired"), 0);
}

TEST_F(DaemonAgentTest, AnUnansweredFirstLoginIsDroppedAtTheFirstTick) {
  Start();
  auto conn = AcceptLogin();
  AdvanceWhenWaiting(seconds(5), 2);  // the login wait runs out
  ASSERT_TRUE(logs_.WaitFor("S: Recv: ExceededTimeLimit"));
  WaitGreeted();
  // Nothing was ever received, so the first tick finds the silence too long.
  AdvanceWhenWaiting(seconds(55));
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(logs_.Count("I: Disconnection timeout expired"), 1);
}

TEST_F(DaemonAgentTest, TwoStartsRunOneTestAndAFailedTestAllowsTheNext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::vector<std::string> steps;
  Mutex stepsMu;
  for (StepName step : StepNames()) {
    Register(R_, step, [&, name = std::string(step.name())](PlozAppRuntime& R) {
      {
        MutexLock lock(stepsMu);
        steps.push_back(name);
      }
      if (name == "APIauth") {
        released.wait();
        R.SetCurrentlyDoing("preparing");
        // The second test fails in "APIservers".
      } else if (name == "APIservers" && ++runs == 2) {
        R.FatalError = true;
      }
    });
  }
  Start();
  auto conn = AcceptLogin();
  conn->Write("ok\n");
  ASSERT_TRUE(logs_.WaitFor("S: Server responded with an ok"));
  WaitGreeted();
  conn->Write("start\nstart\n");
  ASSERT_TRUE(logs_.WaitFor("S: Test already running"));
  ASSERT_TRUE(logs_.WaitFor("W: Test already running"));
  // Pings are answered while the test runs.
  conn->Write("ping\n");
  EXPECT_EQ(conn->ReadLine(), "pong\n");
  release.set_value();
  ASSERT_TRUE(logs_.WaitFor("I: End DaemonSpeedTest()"));
  {
    MutexLock lock(stepsMu);
    EXPECT_EQ(steps,
              (std::vector<std::string>{"APIauth", "APIservers", "StartSpeedTestDownload",
                                        "StartSpeedTestUpload", "PushResultstoServer", "Results"}));
    steps.clear();
  }
  EXPECT_FALSE(R_.runningTest);

  conn->Write("start\n");
  ASSERT_TRUE(logs_.WaitFor("I: End DaemonSpeedTest()", 2));
  {
    MutexLock lock(stepsMu);
    EXPECT_EQ(steps, (std::vector<std::string>{"APIauth", "APIservers"}));
  }
  const std::string failed =
      "Test failed with a FATAL error.Re-issue the start command to run another test.";
  EXPECT_EQ(logs_.Count("S: " + failed), 1);
  EXPECT_EQ(logs_.Count("E: " + failed), 1);
  EXPECT_EQ(R_.CurrentlyDoing(), "done");
  EXPECT_FALSE(R_.runningTest);

  conn->Write("start\n");
  ASSERT_TRUE(logs_.WaitFor("I: End DaemonSpeedTest()", 3));
  EXPECT_FALSE(R_.FatalError);
  EXPECT_EQ(logs_.Count("I: Received a command to start new test"), 3);
  EXPECT_EQ(logs_.Count("N: Running a test"), 3);
  EXPECT_EQ(logs_.Count("N: The last test failed"), 1);
  EXPECT_EQ(logs_.Count("N: The last test finished"), 2);
}

// A server that stops reading leaves the writer stuck on a full socket; the
// silence check must still end the connection on time rather than wait
// for the writer. The write-stall limit is put out of reach here, so only
// the silence check can end it.
TEST(DaemonSilenceCheck, IsNotHeldUpByAStalledWrite) {
  LoopbackPeer peer(4096);
  ManualClock clock;
  RecordingLogs logs;
  PlozAppRuntime R;
  R.Flags().WebUsername = "ann";
  R.Flags().MachineName = "lab-1";
  ClientTiming timing;
  timing.writeStall = std::chrono::hours(24);
  Client client(peer.address(), clock, logs.logs(), timing);
  ControlProtocol protocol(
      R, client, DaemonTiming{}, [](int) {}, [] { return 0.0; });
  protocol.Attach();
  std::thread dialler([&] { client.Run(); });
  auto conn = peer.Accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->ReadLine(), "login\tann\tlab-1\n");
  conn->Write("ok\n");
  ASSERT_TRUE(logs.WaitFor("S: Server responded with an ok"));
  WaitUntilGreeted(client);
  // From here on the server reads nothing.
  ConnectionPtr agentConn = client.current();
  std::thread sender([&] {
    while (client.Send(agentConn, std::string(1 << 16, 's'))) {
    }
  });
  // Six keep-alive ticks: more than 300 s without a line from the server.
  for (int i = 0; i < 40 && logs.Count("I: Disconnection timeout expired") == 0; ++i) {
    clock.Advance(seconds(60));
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(logs.Count("I: Disconnection timeout expired"), 1);
  EXPECT_FALSE(agentConn->live());
  EXPECT_LE(clock.Now() - agentConn->since(), seconds(60 * 12)) << "the check ran late";
  if (agentConn->live()) client.Disconnect(agentConn);  // lets the sender end
  sender.join();
  client.Stop();
  dialler.join();
}

// Nothing listens: redials after 1, 1, 2 ... 32768 s, then the end.
class DaemonRedialTest : public DaemonAgentTest {
 protected:
  DaemonRedialTest() : DaemonAgentTest(testing_peer::RefusingAddress()) {}
};

// Each wait is the schedule's (1, 1, 2 ... 32768 s) stretched by 0.5 + the
// draw, counted from the refused dial: no dial a millisecond before it, the
// dial at it; the 17th failure still ends the agent.
TEST_F(DaemonRedialTest, EachWaitIsTheScheduledOneStretchedByItsDrawThenExitTwo) {
  const double kDraws[] = {0.0, 0.5, 0.25, 0.75, 0.125, 0.875};
  std::vector<double> draws;
  for (int attempt = 0; attempt < 17; ++attempt) draws.push_back(kDraws[attempt % 6]);
  SetDraws(draws);
  Start();
  int64_t scheduled = 1;
  for (int attempt = 0; attempt < 17; ++attempt) {
    const std::string line = "S: Will wait for " + std::to_string(scheduled) +
                             " second(s). Attempts = " + std::to_string(attempt);
    ASSERT_TRUE(logs_.WaitFor(line)) << line;
    const auto wait = std::chrono::duration_cast<milliseconds>(
        std::chrono::duration<double>(scheduled * (0.5 + kDraws[attempt % 6])));
    AdvanceWhenWaiting(wait - milliseconds(1));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(logs_.Count("S: Establishing connection..."), attempt + 1) << line;
    clock_.Advance(milliseconds(1));
    ASSERT_TRUE(logs_.WaitFor("S: Establishing connection...", attempt + 2)) << line;
    if (attempt > 0) scheduled *= 2;
  }
  ASSERT_TRUE(logs_.WaitFor("S: Too many failed reconnection attempts. Exiting..."));
  for (int i = 0; i < 5000 && exitStatus_ == -1; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(exitStatus_, 2);
  EXPECT_EQ(logs_.Count("S: Establishing connection..."), 18);
  // The status tells the wait drawn (the 15th: 8192 s × 0.75).
  EXPECT_EQ(logs_.Count("N: Control connection lost; redialling in 0.5 s"), 1);
  EXPECT_EQ(logs_.Count("N: Control connection lost; redialling in 1.0 s"), 1);
  EXPECT_EQ(logs_.Count("N: Control connection lost; redialling in 6144.0 s"), 1);
}

// A connection that lived long is lost: the redial comes a drawn 0.5 to
// 1.5 s later, not at one fixed second for every agent.
TEST_F(DaemonAgentTest, TheRedialAfterALongLivedConnectionIsSpreadOverASecond) {
  struct Case {
    double u;
    milliseconds wait;
  } cases[] = {{0.0, milliseconds(500)}, {0.5, milliseconds(1000)}, {0.875, milliseconds(1375)}};
  // The first connection's keep-alive draws 0; each redial then draws its
  // case, and each new connection's keep-alive 0 again.
  std::vector<double> draws = {0.0};
  for (const Case& c : cases) draws.insert(draws.end(), {c.u, 0.0});
  SetDraws(draws);
  Start();
  auto conn = AcceptLogin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    conn->Write("ok\n");
    ASSERT_TRUE(logs_.WaitFor("S: Server responded with an ok", static_cast<int>(&c - cases) + 1));
    conn->Write("ping\n");
    EXPECT_EQ(conn->ReadLine(), "pong\n");
    // This connection's keep-alive has drawn, so the redial draws the case.
    ASSERT_TRUE(WaitForDrawsLeft(draws.size() - 1 - 2 * static_cast<size_t>(&c - cases)));
    clock_.Advance(seconds(30));  // long past any redial wait
    const int dials = logs_.Count("S: Establishing connection...");
    conn.reset();
    char status[80];
    std::snprintf(status, sizeof status, "N: Control connection lost; redialling in %.1f s",
                  std::chrono::duration<double>(c.wait).count());
    ASSERT_TRUE(logs_.WaitFor(status));
    AdvanceWhenWaiting(c.wait - milliseconds(1));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(logs_.Count("S: Establishing connection..."), dials);
    clock_.Advance(milliseconds(1));
    conn = AcceptLogin();
    ASSERT_NE(conn, nullptr);
  }
}

// The keep-alive's first tick falls at a drawn point of the first period,
// the later ones a period apart.
TEST(DaemonKeepAlive, FirstTickAtTheDrawnPhaseThenEveryPeriod) {
  struct Case {
    double u;
    milliseconds first;
  } cases[] = {{0.0, milliseconds(60000)}, {0.5, milliseconds(30000)}, {0.75, milliseconds(15000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    LoopbackPeer peer;
    ManualClock clock;
    RecordingLogs logs;
    PlozAppRuntime R;
    R.Flags().WebUsername = "ann";
    R.Flags().MachineName = "lab-1";
    Client client(peer.address(), clock, logs.logs());
    ControlProtocol protocol(
        R, client, DaemonTiming{}, [](int) {}, [&] { return c.u; });
    protocol.Attach();
    std::thread dialler([&] { client.Run(); });
    auto conn = peer.Accept();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->ReadLine(), "login\tann\tlab-1\n");
    conn->Write("ok\n");
    ASSERT_TRUE(logs.WaitFor("S: Server responded with an ok"));
    WaitUntilGreeted(client);
    WaitUntilGreeted(client);
    for (int i = 0; i < 5000 && clock.Waiters() < 1; ++i)
      std::this_thread::sleep_for(milliseconds(1));
    clock.Advance(c.first - milliseconds(1));
    EXPECT_EQ(conn->ReadLine(milliseconds(50)), std::nullopt);
    clock.Advance(milliseconds(1));
    EXPECT_EQ(conn->ReadLine(), "Pong\n");
    clock.Advance(seconds(60) - milliseconds(1));
    EXPECT_EQ(conn->ReadLine(milliseconds(50)), std::nullopt);
    clock.Advance(milliseconds(1));
    EXPECT_EQ(conn->ReadLine(), "Pong\n");
    client.Stop();
    dialler.join();
  }
}

// A first tick that comes while the login answer is still awaited neither
// judges the silence nor sends a keep-alive: the answer that follows in
// time is taken, and the connection kept.
TEST(DaemonKeepAlive, ATickBeforeTheLoginAnswerDoesNotDropTheConnection) {
  LoopbackPeer peer;
  ManualClock clock;
  RecordingLogs logs;
  PlozAppRuntime R;
  R.Flags().WebUsername = "ann";
  R.Flags().MachineName = "lab-1";
  Client client(peer.address(), clock, logs.logs());
  ControlProtocol protocol(
      R, client, DaemonTiming{}, [](int) {}, [] { return 0.99; });
  protocol.Attach();
  std::thread dialler([&] { client.Run(); });
  auto conn = peer.Accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->ReadLine(), "login\tann\tlab-1\n");
  // The tick at 0.6 s passes; the login wait (5 s) has not.
  for (int i = 0; i < 5000 && clock.Waiters() < 2; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  clock.Advance(seconds(2));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(logs.Count("I: Disconnection timeout expired"), 0);
  conn->Write("ok\n");
  ASSERT_TRUE(logs.WaitFor("S: Server responded with an ok"));
  WaitUntilGreeted(client);
  conn->Write("ping\n");
  EXPECT_EQ(conn->ReadLine(), "pong\n");
  // The next tick sends the keep-alive on the kept connection.
  clock.Advance(seconds(60));
  EXPECT_EQ(conn->ReadLine(), "Pong\n");
  client.Stop();
  dialler.join();
}

}  // namespace
}  // namespace ploz
