#include "daemon/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "daemon/loopback_peer_testing.h"
#include "daemon/manual_clock_testing.h"
#include "daemon/recording_logs_testing.h"
#include "platform/thread_limit_testing.h"

namespace ploz {
namespace {

using std::chrono::seconds;
using testing_peer::LoopbackPeer;
using testing_peer::PeerConn;

// A client's dial loop against a peer, with the events counted. Each loss
// asks for the next dial a second later on the manual clock, which Dial
// moves, so that between a loss and the next Dial the client stays
// disconnected.
class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<Client>(peer_.address(), clock_, logs_.logs());
    client_->RegisterEventHandler({"CONNECTED", [this](const ConnectionPtr&) { ++connected_; }});
    client_->RegisterEventHandler({"DISCONNECTED", [this](const ConnectionPtr&) {
                                     if (std::this_thread::get_id() != loopId_) ++offLoop_;
                                     if (redial_) client_->RedialAt(clock_.Now() + seconds(1));
                                     ++disconnected_;
                                   }});
  }
  void TearDown() override {
    client_->Stop();
    if (loop_.joinable()) loop_.join();
  }
  // Lets the client dial (the first time by starting its loop, later by
  // moving the clock past the redial wait of the last loss), accepts the
  // dial and returns the peer's side once the client's "CONNECTED"
  // reactions have run.
  std::unique_ptr<PeerConn> Dial() {
    if (!loop_.joinable()) {
      loop_ = std::thread([this] {
        loopId_ = std::this_thread::get_id();
        client_->Run();
      });
    } else {
      EXPECT_TRUE(WaitDisconnected(dials_));
      clock_.Advance(seconds(1));
    }
    ++dials_;
    auto conn = peer_.Accept();
    EXPECT_NE(conn, nullptr);
    for (int i = 0; i < 5000 && connected_ < dials_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(connected_, dials_);
    return conn;
  }
  bool WaitDisconnected(int n = 1) {
    for (int i = 0; i < 5000 && disconnected_ < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return disconnected_ == n;
  }
  // What Recv gave: the line, or kNoLine for its time-out.
  static constexpr const char* kNoLine = "(no line)";
  std::string Received(const ConnectionPtr& conn) {
    ErrorOr<std::string> line = client_->Recv(conn);
    if (line.ok()) return line.value();
    EXPECT_TRUE(line.error().Is(ErrorCode::kTimedOut)) << line.error().message();
    return kNoLine;
  }

  LoopbackPeer peer_;
  ManualClock clock_;
  RecordingLogs logs_;
  std::atomic<int> connected_{0}, disconnected_{0};
  std::atomic<bool> redial_{true};
  std::thread::id loopId_;       // the dial loop's, written and read there only
  std::atomic<int> offLoop_{0};  // losses handled on another task
  int dials_ = 0;
  std::unique_ptr<Client> client_;
  std::thread loop_;
};

TEST_F(DaemonClientTest, FramesLinesAtLineFeedsAndCleansThem) {
  auto peer = Dial();
  EXPECT_EQ(client_->STATE(), "CONNECTED");
  EXPECT_EQ(connected_, 1);
  ConnectionPtr conn = client_->current();
  EXPECT_EQ(client_->LastRecvTime(), std::nullopt);
  peer->Write("ok\n\n p i\tn g \r\nping\nst");
  peer->Write("art\n");
  for (const char* want : {"ok", "", "ping", "ping", "start"}) {
    ErrorOr<std::string> line = client_->Recv(conn);
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(line.value(), want);
  }
  EXPECT_EQ(client_->LastRecvTime(), clock_.Now());
  EXPECT_EQ(logs_.Count("S: Server response = ping\\n length = 5"), 1);
  EXPECT_EQ(logs_.Count("I: Received data = ok\\n"), 1);
}

// A connection whose reader and writer cannot be started (a limit on
// processes) is dropped like a lost one, so the redial schedule takes
// over; the agent does not abort.
using DaemonClientDeathTest = DaemonClientTest;
TEST_F(DaemonClientDeathTest, AConnectionWhoseTasksCannotStartIsDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fixture::ForbidNewThreads();
        redial_ = false;
        client_->Run();  // one dial, dropped: nothing asks for another
        auto peer = peer_.Accept();
        const bool dropped = peer && disconnected_ == 1 && connected_ == 0 &&
                             client_->STATE() == "DISCONNECTED" && peer->WaitClosed();
        std::fprintf(stderr, "dropped=%d\n", dropped ? 1 : 0);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "dropped=1\n");
}

TEST_F(DaemonClientTest, SendEndsEachLineWithALineFeed) {
  auto peer = Dial();
  ConnectionPtr conn = client_->current();
  EXPECT_TRUE(client_->Send(conn, "login\tann\tlab-1"));
  EXPECT_TRUE(client_->Send(conn, "Pong"));
  EXPECT_EQ(peer->ReadLine(), "login\tann\tlab-1\n");
  EXPECT_EQ(peer->ReadLine(), "Pong\n");
}

TEST_F(DaemonClientTest, RecvTimesOutAfterFiveSecondsOnTheClock) {
  auto peer = Dial();
  ConnectionPtr conn = client_->current();
  auto recv = std::async(std::launch::async, [&] { return client_->Recv(conn); });
  while (clock_.Waiters() == 0) std::this_thread::yield();
  clock_.Advance(seconds(4));
  EXPECT_EQ(recv.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  clock_.Advance(seconds(2));
  ErrorOr<std::string> line = recv.get();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error().Is(ErrorCode::kTimedOut));
  EXPECT_EQ(line.error().message(), "Timed out waiting for a response");
  EXPECT_EQ(logs_.Count("S: Recv: ExceededTimeLimit"), 1);
  EXPECT_EQ(client_->LastRecvTime(), std::nullopt);
  // A line that comes later goes to whoever takes next.
  peer->Write("ok\n");
  EXPECT_EQ(Received(conn), "ok");
}

// Ways a connection ends, from the peer's side or by another task of the
// agent (the keep-alive's silence check); each is one disconnection,
// handled on the dial loop, and the connection's reader ends with it
// while the loop waits for the redial.
TEST_F(DaemonClientTest, LostConnectionsAreReportedOnce) {
  struct Case {
    const char* name;
    std::string bytes;  // written before the peer closes, or "" to keep it
    bool close;
    bool endedHere;  // ended by Disconnect from a task of the agent
  } cases[] = {
      {"partial line then close", "ok", true, false},
      {"close", "", true, false},
      {"line over 4096 bytes", std::string(kMaxControlLine, 'x') + "\n", false, false},
      {"1 MiB without line feed", std::string(1 << 20, 'y'), false, false},
      {"ended by the agent", "", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Dial();
    ConnectionPtr conn = client_->current();
    peer->Write(c.bytes);
    if (c.close) peer->Close();
    if (c.endedHere) client_->Disconnect(conn);
    ASSERT_TRUE(WaitDisconnected(++n));
    EXPECT_EQ(offLoop_, 0);
    // The clock has not moved: the loop still waits for the redial.
    EXPECT_TRUE(logs_.WaitFor("S: Ending READ", n));
    EXPECT_FALSE(conn->live());
    EXPECT_EQ(client_->STATE(), "DISCONNECTED");
    // Nothing of the dead connection is handed on.
    EXPECT_EQ(Received(conn), kNoLine);
    if (!c.close) {
      EXPECT_TRUE(peer->WaitClosed());
    }
  }
  EXPECT_EQ(logs_.Count("S: Error READING : line longer than 4096 bytes"), 2);
  EXPECT_EQ(logs_.Count("I: Disconnected"), n);
}

TEST_F(DaemonClientTest, ALineOfExactly4096BytesIsTaken) {
  auto peer = Dial();
  const std::string line = std::string(kMaxControlLine - 1, 'z') + "\n";
  peer->Write(line);
  EXPECT_EQ(Received(client_->current()), line.substr(0, line.size() - 1));
  EXPECT_EQ(disconnected_, 0);
  // The log shows the server's bytes cut short.
  EXPECT_EQ(logs_.Count("I: Received data = " + std::string(256, 'z') + "..."), 1);
}

TEST_F(DaemonClientTest, SendOnADeadConnectionReturnsAtOnceAndNeverReachesTheNextOne) {
  auto first = Dial();
  ConnectionPtr old = client_->current();
  first->Close();
  ASSERT_TRUE(WaitDisconnected());
  EXPECT_FALSE(client_->Send(old, "pong"));
  auto second = Dial();
  ConnectionPtr now = client_->current();
  EXPECT_NE(now, old);
  EXPECT_FALSE(client_->Send(old, "pong"));
  EXPECT_TRUE(client_->Send(now, "login\tann\tm"));
  EXPECT_EQ(second->ReadLine(), "login\tann\tm\n");
  // A line for the new connection is not taken through the old one.
  second->Write("ok\n");
  EXPECT_EQ(Received(old), kNoLine);
  EXPECT_EQ(Received(now), "ok");
}

TEST_F(DaemonClientTest, APeerThatIsGoneDropsTheConnectionWithoutSigpipe) {
  auto peer = Dial();
  ConnectionPtr conn = client_->current();
  // The reader holds this line until someone takes it, so it does not see
  // the peer's close: the writer is the one to find the broken pipe.
  peer->Write("held\n");
  ASSERT_TRUE(logs_.WaitFor("S: Server response = held\\n length = 5"));
  peer.reset();
  for (int i = 0; i < 1000 && client_->Send(conn, "pong"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitDisconnected());
  EXPECT_FALSE(conn->live());
  EXPECT_EQ(logs_.Count("S: Error : Connection pipe broken"), 1);
}

TEST(DaemonClientStall, AWriteStalledForThirtySecondsDropsTheConnection) {
  LoopbackPeer peer_(4096);
  ManualClock clock_;
  RecordingLogs logs_;
  std::atomic<int> disconnected_{0};
  auto client_ = std::make_unique<Client>(peer_.address(), clock_, logs_.logs());
  // Nothing asks for a redial: the loop ends after the loss.
  client_->RegisterEventHandler({"DISCONNECTED", [&](const ConnectionPtr&) { ++disconnected_; }});
  auto WaitDisconnected = [&] {
    for (int i = 0; i < 500 && disconnected_ < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return disconnected_ == 1;
  };
  std::thread loop([&] { client_->Run(); });
  auto peer = peer_.Accept();  // never reads
  ConnectionPtr conn;
  for (int i = 0; peer && i < 5000 && !(conn = client_->current()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!conn) {
    ADD_FAILURE() << "no connection";
    client_->Stop();
    loop.join();
    return;
  }
  std::thread sender([&] {
    while (client_->Send(conn, std::string(1 << 16, 's'))) {
    }
  });
  // Wait until the writer sits on a full socket: a line begun and not
  // finished over two looks 100 ms apart.
  auto unfinished = [&] {
    int sent = 0, done = 0;
    for (const auto& l : logs_.Lines()) {
      if (l.starts_with("S: Sending data to server.")) ++sent;
      if (l == "S: Data sent to server") ++done;
    }
    return std::pair(sent, done);
  };
  bool stalled = false;
  for (int i = 0; i < 100 && !stalled; ++i) {
    auto before = unfinished();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stalled = before.first > before.second && unfinished() == before;
  }
  EXPECT_TRUE(stalled);
  clock_.Advance(seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(disconnected_, 0);
  // A slow machine may still have been between two lines when it looked
  // stalled; a line begun after the clock moved needs its own 30 s.
  for (int i = 0; i < 20 && disconnected_ == 0; ++i) {
    clock_.Advance(seconds(2 + 30 * (i > 0)));
    WaitDisconnected();
  }
  EXPECT_EQ(disconnected_, 1);
  if (disconnected_ == 0) client_->Disconnect(conn);  // lets the sender end
  sender.join();
  loop.join();
  EXPECT_EQ(logs_.Count("S: Write error : write: stalled"), 1);
}

// Dials that keep failing are retried by the loop, not by nested calls:
// every failure's reactions run in the same frame, on the loop's task, and
// the loop returns once a reaction asks for no further dial.
TEST(DaemonDialLoop, FailedDialsAreRetriedFromOneFrame) {
  constexpr size_t kFailures = 300;
  ManualClock clock;
  RecordingLogs logs;
  Client client(testing_peer::RefusingAddress(), clock, logs.logs());
  std::vector<uintptr_t> frames;  // the loop's task only, then read after it ended
  std::thread::id loopId;
  bool offLoop = false, withConnection = false;
  client.RegisterEventHandler({"DISCONNECTED", [&](const ConnectionPtr& lost) {
                                 frames.push_back(
                                     reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
                                 offLoop |= std::this_thread::get_id() != loopId;
                                 withConnection |= lost != nullptr;
                                 if (frames.size() < kFailures) client.RedialAt(clock.Now());
                               }});
  std::thread loop([&] {
    loopId = std::this_thread::get_id();
    client.Run();
  });
  loop.join();
  ASSERT_EQ(frames.size(), kFailures);
  EXPECT_EQ(std::set<uintptr_t>(frames.begin(), frames.end()).size(), 1u);
  EXPECT_FALSE(offLoop);
  EXPECT_FALSE(withConnection);
  EXPECT_EQ(logs.Count("S: Establishing connection..."), static_cast<int>(kFailures));
  EXPECT_EQ(logs.Count("S: Running handler for : DISCONNECTED"), static_cast<int>(kFailures));
}

}  // namespace
}  // namespace ploz
