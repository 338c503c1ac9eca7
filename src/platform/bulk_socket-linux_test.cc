#include "platform/bulk_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/loopback_listener_testing.h"

namespace ploz {
namespace {

using namespace std::chrono_literals;

using fixture::LoopbackFamily;

// A connected loopback TCP pair over 127.0.0.1 or ::1; the reading end is
// non-blocking as libcurl leaves its sockets.
struct TcpPair {
  int reader = -1, writer = -1;
  explicit TcpPair(LoopbackFamily family = LoopbackFamily::kIPv4) {
    fixture::LoopbackListener lis = fixture::ListenOnLoopback(1, 0, family);
    if (lis.v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(lis.port);
      reader = socket(AF_INET6, SOCK_STREAM, 0);
      connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(lis.port);
      reader = socket(AF_INET, SOCK_STREAM, 0);
      connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    writer = accept(lis.fd, nullptr, nullptr);
    close(lis.fd);
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
  }
  ~TcpPair() {
    close(reader);
    if (writer >= 0) close(writer);
  }
  void Send(size_t n) {
    std::string block(n, 'x');
    size_t off = 0;
    while (off < n) off += static_cast<size_t>(send(writer, block.data() + off, n - off, 0));
  }
};

// What a bulk call came back with, in a form that compares and prints:
// the byte count, "would block", or "error: " and the text.
std::string Outcome(const ErrorOr<uint64_t>& r) {
  if (r.ok()) return std::to_string(r.value());
  if (r.error().Is(ErrorCode::kWouldBlock)) return "would block";
  return "error: " + r.error().message();
}

// Drops everything queued until n bytes went or nothing more comes in time.
uint64_t DiscardUpTo(int fd, uint64_t n) {
  uint64_t got = 0;
  while (got < n) {
    ErrorOr<uint64_t> k = DiscardQueued(fd, n - got);
    if (k.ok() && k.value() > 0) {
      got += k.value();
    } else if (!k.ok() && k.error().Is(ErrorCode::kWouldBlock)) {
      if (!WaitReadable(fd, 2s)) break;
    } else {
      break;
    }
  }
  return got;
}

// Every count below is the kernel's TCP state, which both families keep
// alike: each test runs over 127.0.0.1 and over ::1.
class BulkSocketFamilyTest : public ::testing::TestWithParam<LoopbackFamily> {};

// The consumed figure counts what was read, not what arrived: the gap is
// what a reader that took over the socket still has to expect.
TEST_P(BulkSocketFamilyTest, ConsumedCountsReadsWhateverIsQueued) {
  TcpPair p(GetParam());
  p.Send(300000);
  ASSERT_TRUE(WaitReadable(p.reader, 5s));
  EXPECT_EQ(SocketBytesConsumed(p.reader), 0u);

  char buf[1000];
  ASSERT_EQ(recv(p.reader, buf, sizeof buf, 0), 1000);
  EXPECT_EQ(SocketBytesConsumed(p.reader), 1000u);

  EXPECT_EQ(DiscardUpTo(p.reader, 299000 - 500), 299000u - 500);
  EXPECT_EQ(SocketBytesConsumed(p.reader), 300000u - 500);
  EXPECT_EQ(DiscardUpTo(p.reader, 500), 500u);
  EXPECT_EQ(SocketBytesConsumed(p.reader), 300000u);
}

// Written counts what the application handed over, acknowledged or still
// queued, on either end of a connection, and stops answering once the
// connection is half closed.
TEST_P(BulkSocketFamilyTest, WrittenCountsSendsOnBothEnds) {
  TcpPair p(GetParam());
  EXPECT_EQ(SocketBytesWritten(p.reader), 0u);
  EXPECT_EQ(SocketBytesWritten(p.writer), 0u);
  p.Send(5000);
  EXPECT_EQ(SocketBytesWritten(p.writer), 5000u);
  const char hello[] = "hello";
  iovec iov[2] = {{const_cast<char*>(hello), 5}, {const_cast<char*>(hello), 3}};
  EXPECT_EQ(Outcome(SendSome(p.reader, iov, 2)), "8");
  EXPECT_EQ(SocketBytesWritten(p.reader), 8u);
  ASSERT_TRUE(WaitReadable(p.reader, 5s));
  EXPECT_EQ(SocketBytesWritten(p.reader), 8u) << "reading changes nothing";

  shutdown(p.writer, SHUT_WR);
  EXPECT_EQ(SocketBytesWritten(p.writer), std::nullopt);
}

// Acknowledged-or-queued moves by exactly what the application wrote, on
// either end, whether the bytes were still queued or acknowledged already.
TEST_P(BulkSocketFamilyTest, AckedOrQueuedMovesByWhatWasWritten) {
  TcpPair p(GetParam());
  const std::optional<uint64_t> writer0 = SocketBytesAckedOrQueued(p.writer);
  const std::optional<uint64_t> reader0 = SocketBytesAckedOrQueued(p.reader);
  ASSERT_TRUE(writer0 && reader0);
  p.Send(5000);
  EXPECT_EQ(SocketBytesAckedOrQueued(p.writer), *writer0 + 5000);
  const char hello[] = "hello";
  iovec iov[1] = {{const_cast<char*>(hello), 5}};
  EXPECT_EQ(Outcome(SendSome(p.reader, iov, 1)), "5");
  EXPECT_EQ(SocketBytesAckedOrQueued(p.reader), *reader0 + 5);
  ASSERT_TRUE(WaitReadable(p.writer, 5s));
  EXPECT_EQ(SocketBytesAckedOrQueued(p.reader), *reader0 + 5) << "acknowledged by now";
}

// Behind a slow host queue that drops (a 1 Mbit/s bottleneck holding two
// packets), TCP sends a dropped packet again as new data, so the sent total
// counts it twice; acknowledged-or-queued still moves by what was written.
// Runs in a network namespace of its own, in a child process.
void WrittenBehindADroppingQueue(LoopbackFamily family) {
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0 ||
      std::system("tc qdisc add dev lo root tbf rate 1mbit burst 1600 limit 3000") != 0) {
    std::_Exit(2);  // no namespace or no tc: cannot stage the case
  }
  TcpPair p(family);
  const std::optional<uint64_t> zero = SocketBytesAckedOrQueued(p.writer);
  if (!zero) std::_Exit(3);
  p.Send(60000);
  std::this_thread::sleep_for(300ms);
  const std::optional<uint64_t> written = SocketBytesWritten(p.writer);
  if (!written || *written == 60000) std::_Exit(4);  // nothing dropped: not staged
  std::_Exit(SocketBytesAckedOrQueued(p.writer) == *zero + 60000 ? 0 : 1);
}

TEST_P(BulkSocketFamilyTest, AckedOrQueuedHoldsBehindADroppingHostQueue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WrittenBehindADroppingQueue(GetParam()), ::testing::ExitedWithCode(0), "");
}

// Waits until the figure read from fd reaches want, or two seconds pass;
// returns the last figure.
template <typename Get>
uint64_t SettleAt(Get get, uint64_t want) {
  uint64_t now = 0;
  for (int i = 0; i < 200 && (now = get()) != want; ++i) std::this_thread::sleep_for(10ms);
  return now;
}

// What the connection carried counts on arrival, before anyone reads it,
// and what the peer acknowledged counts from the figure once connected
// (which on the connecting end may hold its SYN); the peer's FIN is not a
// byte of data.
TEST_P(BulkSocketFamilyTest, CarriedCountsArrivalsAndAcknowledgements) {
  TcpPair p(GetParam());
  const std::optional<TcpCarried> r0 = SocketBytesCarried(p.reader);
  const std::optional<TcpCarried> w0 = SocketBytesCarried(p.writer);
  ASSERT_TRUE(r0 && w0);
  EXPECT_EQ(r0->received, 0u);
  EXPECT_EQ(w0->received, 0u);
  EXPECT_LE(r0->acked, 1u);

  p.Send(50000);
  EXPECT_EQ(SettleAt([&] { return SocketBytesCarried(p.reader)->received; }, 50000), 50000u);
  EXPECT_EQ(SocketBytesConsumed(p.reader), 0u) << "nothing was read";
  EXPECT_EQ(SettleAt([&] { return SocketBytesCarried(p.writer)->acked - w0->acked; }, 50000),
            50000u);
  const char hello[] = "hello";
  iovec iov[1] = {{const_cast<char*>(hello), 5}};
  ASSERT_EQ(Outcome(SendSome(p.reader, iov, 1)), "5");
  EXPECT_EQ(SettleAt([&] { return SocketBytesCarried(p.reader)->acked - r0->acked; }, 5), 5u);

  close(p.writer);
  p.writer = -1;
  ASSERT_EQ(DiscardUpTo(p.reader, 50001), 50000u);  // up to the end of the stream
  EXPECT_EQ(SocketBytesCarried(p.reader)->received, 50000u);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(SocketBytesCarried(fds[0]), std::nullopt);
  close(fds[0]);
  close(fds[1]);
}

// A full socket says so instead of blocking; the wait tells room from an
// answer of the peer, which wins.
TEST_P(BulkSocketFamilyTest, SendSomeStopsAtAFullSocketAndWaitTellsWhy) {
  TcpPair p(GetParam());
  std::string block(1 << 20, 'x');
  iovec iov{block.data(), block.size()};
  uint64_t total = 0;
  ErrorOr<uint64_t> k = SendSome(p.reader, &iov, 1);
  for (; k.ok() && k.value() > 0; k = SendSome(p.reader, &iov, 1)) total += k.value();
  EXPECT_EQ(Outcome(k), "would block");
  EXPECT_GT(total, 0u);
  EXPECT_EQ(WaitWritable(p.reader, 50ms), Readiness::kTimedOut);

  // The peer reads nothing yet answers: that is what the wait reports.
  ASSERT_EQ(send(p.writer, "HTTP", 4, 0), 4);
  EXPECT_EQ(WaitWritable(p.reader, 5s), Readiness::kPeerSpoke);

  TcpPair q(GetParam());
  EXPECT_EQ(WaitWritable(q.reader, 5s), Readiness::kWritable);
}

TEST_P(BulkSocketFamilyTest, DiscardReportsEmptyQueueAndEndOfStream) {
  TcpPair p(GetParam());
  EXPECT_EQ(Outcome(DiscardQueued(p.reader, 4096)), "would block");
  EXPECT_FALSE(WaitReadable(p.reader, 50ms));

  // Never more than asked for, so the bytes after a body stay queued.
  p.Send(10);
  ASSERT_TRUE(WaitReadable(p.reader, 5s));
  EXPECT_EQ(Outcome(DiscardQueued(p.reader, 4)), "4");
  EXPECT_EQ(Outcome(DiscardQueued(p.reader, 100)), "6");

  shutdown(p.writer, SHUT_WR);
  ASSERT_TRUE(WaitReadable(p.reader, 5s));
  EXPECT_EQ(Outcome(DiscardQueued(p.reader, 100)), "0");
}

// With a threshold, a few queued bytes do not end a wait; enough do, and so
// does the end of the stream.
TEST_P(BulkSocketFamilyTest, WakeThresholdHoldsWaitsUntilEnoughArrived) {
  TcpPair p(GetParam());
  ASSERT_TRUE(SetWakeThreshold(p.reader, 1000));
  p.Send(500);
  EXPECT_FALSE(WaitReadable(p.reader, 100ms));
  p.Send(600);
  EXPECT_TRUE(WaitReadable(p.reader, 5s));
  EXPECT_EQ(Outcome(DiscardQueued(p.reader, 4096)), "1100");

  p.Send(10);
  EXPECT_FALSE(WaitReadable(p.reader, 100ms));
  shutdown(p.writer, SHUT_WR);
  EXPECT_TRUE(WaitReadable(p.reader, 5s));
  EXPECT_EQ(Outcome(DiscardQueued(p.reader, 4096)), "10");
}

TEST(BulkSocketTest, ConsumedIsUnknownForNonTcpDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(SocketBytesConsumed(fds[0]), std::nullopt);
  close(fds[0]);
  close(fds[1]);
  int local[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, local), 0);
  EXPECT_EQ(SocketBytesConsumed(local[0]), std::nullopt);
  close(local[0]);
  close(local[1]);
}

INSTANTIATE_TEST_SUITE_P(Families, BulkSocketFamilyTest,
                         ::testing::Values(LoopbackFamily::kIPv4, LoopbackFamily::kIPv6),
                         [](const ::testing::TestParamInfo<LoopbackFamily>& info) {
                           return info.param == LoopbackFamily::kIPv6 ? "IPv6" : "IPv4";
                         });

}  // namespace
}  // namespace ploz
