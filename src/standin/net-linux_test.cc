#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "standin/net.h"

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
  EXPECT_EQ(bad->message(), "not an IPv4 or IPv6 address: localhost");
  EXPECT_EQ(fd, -1);
}

}  // namespace
}  // namespace standin
