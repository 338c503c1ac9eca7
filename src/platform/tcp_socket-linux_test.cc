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
    Dialed d = DialTcp(c.address);
    if (c.error) {
      ASSERT_TRUE(d.error) << c.address;
      EXPECT_EQ(d.fd, -1);
      EXPECT_NE(d.error->message().find(c.error), std::string::npos) << d.error->message();
      EXPECT_EQ(d.error->message().rfind("dial tcp " + c.address + ": ", 0), 0u)
          << d.error->message();
      continue;
    }
    ASSERT_FALSE(d.error) << c.address << ": " << d.error->message();
    int accepted = accept(c.listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0) << c.address;
    ASSERT_EQ(write(d.fd, "x", 1), 1);
    char got = 0;
    EXPECT_EQ(read(accepted, &got, 1), 1) << c.address;
    EXPECT_EQ(got, 'x');
    close(accepted);
    CloseSocket(d.fd);
  }
  close(v4.fd);
  close(v6.fd);
}

}  // namespace
}  // namespace ploz
