#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "standin/serving/net.h"

namespace standin {
namespace {

// The test-port fallback and the free-port retry branch on these codes, so a
// taken port must be told apart from every other failure.
TEST(NetTest, ListenTcpTellsATakenPortByItsCode) {
  struct Case {
    const char* address;
    const char* host;  // as the message names it
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    int first = -1;
    ASSERT_EQ(ListenTcp(c.address, 0, 0, &first), std::nullopt);
    ASSERT_GE(first, 0);
    int port = BoundPort(first);
    ASSERT_GT(port, 0);

    int second = -1;
    std::optional<ploz::Error> taken = ListenTcp(c.address, port, 0, &second);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->Is(ploz::ErrorCode::kAddressInUse));
    EXPECT_EQ(taken->message(), std::string("cannot listen on ") + c.host + ":" +
                                    std::to_string(port) + ": " + std::strerror(EADDRINUSE));
    EXPECT_EQ(second, -1);
    close(first);
  }

  int fd = -1;
  std::optional<ploz::Error> bad = ListenTcp("localhost", 0, 0, &fd);
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->Is(ploz::ErrorCode::kListen));
  EXPECT_EQ(bad->message(), "not an IP address: localhost");
  EXPECT_EQ(fd, -1);
}

// The test servers of both families share one port number, and a taken
// IPv6 port is told by its code as well.
TEST(NetTest, ListenTcpTakesBothFamiliesOnOnePort) {
  int v6 = -1, v4 = -1, again = -1;
  int port = 0;
  std::optional<ploz::Error> err;
  // A port free on ::1 may be held on 127.0.0.1 by another test running at
  // the same time (a wildcard listener holds it there too): such a port
  // shows nothing about this code, so another one is drawn.
  for (int tries = 0; tries < 20; ++tries) {
    ASSERT_EQ(ListenTcp("::1", 0, 0, &v6), std::nullopt);
    port = BoundPort(v6);
    ASSERT_GT(port, 0);
    err = ListenTcp("127.0.0.1", port, 0, &v4);
    if (!err || !err->Is(ploz::ErrorCode::kAddressInUse)) break;
    close(v6);
    v6 = -1;
  }
  EXPECT_FALSE(err.has_value()) << err->message();
  EXPECT_EQ(BoundPort(v4), port);

  std::optional<ploz::Error> taken = ListenTcp("::1", port, 0, &again);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->Is(ploz::ErrorCode::kAddressInUse));
  EXPECT_EQ(taken->message(),
            "cannot listen on [::1]:" + std::to_string(port) + ": " + std::strerror(EADDRINUSE));
  close(v6);
  if (v4 >= 0) close(v4);
}

// The service binds a test-server address of its own host and only lists
// one of another host's: the two must be told apart before anything binds.
TEST(NetTest, LocalAddressesAreThoseOfThisHost) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {{"127.0.0.1", true},       {"127.0.0.9", true},          {"::1", true},
               {"198.19.255.254", false}, {"2001:db8:ffff::fe", false}, {"localhost", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLocalAddress(c.address), c.local) << c.address;
}

}  // namespace
}  // namespace standin
