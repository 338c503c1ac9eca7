/*
 * Builds a Unix socket address from NOTIFY_SOCKET and sends the state to it as one datagram, on a
 * socket opened for that call alone. Nothing is kept between calls, so a changed variable takes
 * effect on the next one.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ploz {
namespace {
#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif
}  // namespace

std::optional<Error> NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (!env || !*env) return std::nullopt;
  const std::string name(env);
  if (name[0] != '/' && name[0] != '@') return Error("NOTIFY_SOCKET is neither a path nor @name");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() > sizeof addr.sun_path) return Error("NOTIFY_SOCKET is too long");
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The length covers only the bytes in use: "@ab" gives the offset of sun_path plus 3. Every byte
  // within the length belongs to an abstract name, so counting the zeros after it would name
  // another socket.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract name: no terminator, the length tells its end
  } else if (name.size() < sizeof addr.sun_path) {
    // A path counts its terminator, which the zeroed addr supplies, unless it fills sun_path
    // exactly.
    len += 1;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), kNoSignal, reinterpret_cast<sockaddr*>(&addr),
                 len);
  } while (n < 0 && errno == EINTR);
  // Saved here because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return Error("send to " + name + ": " + std::strerror(err));
  return std::nullopt;
}

}  // namespace ploz
