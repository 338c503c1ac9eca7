/*
 * Binds a real datagram socket in the test process and checks what NotifyServiceManager delivers
 * to it. Constructing a NotifySocket also points NOTIFY_SOCKET at it, and destroying it clears the
 * variable, so the object has to live across both the send and the receive. The variable belongs
 * to the whole process, so these tests cannot run on parallel threads.
 */
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ploz {
namespace {

// A datagram socket bound where NOTIFY_SOCKET points, as the service
// manager holds it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    // When no datagram comes, recv fails after two seconds instead of hanging the test.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::string Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A timeout or error reads as empty text, which matches none of the expected messages.
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotify, ReachesPathAndAbstractSockets) {
  // The process id keeps test programs that run at the same time off each other's sockets.
  const std::string path = "/tmp/ploz-notify-" + std::to_string(::getpid());
  const std::string abstract = "@ploz-notify-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    NotifySocket sock(name);
    ASSERT_TRUE(sock.bound()) << name;
    ASSERT_EQ(NotifyServiceManager("READY=1\nSTATUS=Logged in"), std::nullopt) << name;
    EXPECT_EQ(sock.Receive(), "READY=1\nSTATUS=Logged in") << name;
    ASSERT_EQ(NotifyServiceManager("STATUS=second"), std::nullopt) << name;
    EXPECT_EQ(sock.Receive(), "STATUS=second") << name;
  }
  // Closing a bound socket leaves its file in place; the abstract name goes away with the socket.
  std::filesystem::remove(path);
}

TEST(ServiceNotify, QuietWithoutAServiceManagerAndAnErrorForABadName) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(NotifyServiceManager("READY=1"), std::nullopt);
  // The first name fails the check of its first character; the second passes it, and the send
  // fails because nothing is bound there.
  for (const char* bad : {"relative/path", "/tmp/ploz-no-such-notify-socket"}) {
    ::setenv("NOTIFY_SOCKET", bad, 1);
    EXPECT_NE(NotifyServiceManager("READY=1"), std::nullopt) << bad;
  }
  ::setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);
  // The name is 201 bytes long and sun_path holds 108 on Linux, so the length check refuses it.
  EXPECT_NE(NotifyServiceManager("READY=1"), std::nullopt);
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace ploz
