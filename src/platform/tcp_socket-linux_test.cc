#include "platform/tcp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/loopback_listener_testing.h"

namespace ploz {
namespace {

using fixture::LoopbackFamily;

// The control address may name either family; an IPv6 literal needs its
// brackets, since without them its last group could be read as the port.
TEST(TcpSocketTest, DialsBothFamiliesAndRefusesAmbiguousAddresses) {
  fixture::LoopbackListener v4 = fixture::ListenOnLoopback(4, 0, LoopbackFamily::kIPv4);
  fixture::LoopbackListener v6 = fixture::ListenOnLoopback(4, 0, LoopbackFamily::kIPv6);
  const std::string p4 = std::to_string(v4.port), p6 = std::to_string(v6.port);
  struct Case {
    std::string address;
    int listener;       // the fd that must see the connection, -1 for none
    const char* error;  // part of the error text when the dial must fail
  } cases[] = {
      {"127.0.0.1:" + p4, v4.fd, nullptr},
      {"localhost:" + p4, v4.fd, nullptr},
      {"[::1]:" + p6, v6.fd, nullptr},
      {"[0:0::1]:" + p6, v6.fd, nullptr},
      // An address of its own ("::1:7735" is 0:0:0:0:0:0:1:7735), never a port.
      {"::1:7735", -1, "missing port in address"},
      {"::1:77350", -1, "not host:port or [IPv6]:port"},
      {"[::1]", -1, "missing port in address"},
      {"127.0.0.1", -1, "missing port in address"},
      {"[::1:" + p6, -1, "not host:port or [IPv6]:port"},
      {"127.0.0.1:0", -1, "not host:port or [IPv6]:port"},
  };
  for (const Case& c : cases) {
    ErrorOr<int> d = DialTcp(c.address);
    if (c.error) {
      ASSERT_FALSE(d.ok()) << c.address;
      EXPECT_NE(d.error().message().find(c.error), std::string::npos) << d.error().message();
      EXPECT_EQ(d.error().message().rfind("dial tcp " + c.address + ": ", 0), 0u)
          << d.error().message();
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.address << ": " << d.error().message();
    int accepted = accept(c.listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0) << c.address;
    ASSERT_EQ(write(d.value(), "x", 1), 1);
    char got = 0;
    EXPECT_EQ(read(accepted, &got, 1), 1) << c.address;
    EXPECT_EQ(got, 'x');
    close(accepted);
    CloseSocket(d.value());
  }
  close(v4.fd);
  close(v6.fd);
}

// Failures come back as codes the caller branches on: a peer that went
// away, a socket that stays full until the caller gives up, and reads at
// the end of the stream or on a descriptor that is no socket.
TEST(TcpSocketTest, SendAndReceiveTellFailuresByCode) {
  struct Case {
    const char* name;
    bool closePeer;     // the other end is closed first
    bool fillFirst;     // the other end never reads, so the socket fills
    ErrorCode code;     // what SendAll fails with
    const char* start;  // how its text begins
  } cases[] = {
      {"peer gone", true, false, ErrorCode::kBrokenPipe, "write: "},
      {"peer stalls", false, true, ErrorCode::kTimedOut, "write: stalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (c.closePeer) close(fds[1]);
    const std::string big(c.fillFirst ? 8 << 20 : 16, 'x');
    int asked = 0;
    const std::optional<Error> failure = SendAll(fds[0], big, [&] { return ++asked > 2; });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->Is(c.code)) << failure->message();
    EXPECT_EQ(failure->message().rfind(c.start, 0), 0u) << failure->message();
    EXPECT_EQ(asked > 0, c.fillFirst) << "giveUp is asked only while the socket is full";
    close(fds[0]);
    if (!c.closePeer) close(fds[1]);
  }

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_FALSE(SendAll(fds[1], "abc", [] { return true; }));
  close(fds[1]);
  char buf[8];
  ErrorOr<size_t> got = ReceiveSome(fds[0], buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::string(buf, got.value()), "abc");
  got = ReceiveSome(fds[0], buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), 0u) << "the end of the stream is no error";
  close(fds[0]);
  got = ReceiveSome(fds[0], buf, sizeof buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("read: ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace ploz
