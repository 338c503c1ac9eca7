/*
 * Makes TCP client calls on a plain descriptor and turns errno into Error values. DialTcp hands
 * out a connected descriptor for SendAll and ReceiveSome to use and for CloseSocket to end; no
 * other state is shared. The descriptor stays in blocking mode, so ReceiveSome can wait without
 * limit until ShutdownSocket, called from another thread, wakes it. SendAll instead asks for
 * non-blocking sends by flag and lets its caller decide when to give up.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ip_address.h"
#include "platform/posix_error.h"
#include "platform/tcp_socket.h"

namespace ploz {

ErrorOr<int> DialTcp(const std::string& address) {
  // An IPv6 literal needs its brackets here: "2001:db8::1:7735" could be
  // an address with a port or an address alone.
  std::optional<HostPort> hp = SplitHostPort(address);
  if (!hp) return Error("dial tcp " + address + ": not host:port or [IPv6]:port");
  if (hp->port.empty()) return Error("dial tcp " + address + ": missing port in address");
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Error("dial tcp " + address + ": lookup " + host + ": " + gai_strerror(rc));
  }
  // Each failed address overwrites this, so the caller sees the error of the last one tried.
  std::optional<Error> last;
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = PosixError("connect", errno);
      continue;
    }
    int rc;
    do {
      rc = connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      freeaddrinfo(list);
      return fd;
    }
    // errno has to be read before close, which may change it.
    last = PosixError("connect", errno);
    close(fd);
  }
  freeaddrinfo(list);
  return Error(last ? last->code() : ErrorCode::kNone,
               "dial tcp " + address + ": " + (last ? last->message() : "connect: no address"));
}

std::optional<Error> SendAll(int fd, std::string_view data, const std::function<bool()>& giveUp) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // A send may take only part of the data: when 3 of 8 bytes go out, the next round offers the
      // other 5.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (giveUp()) return Error(ErrorCode::kTimedOut, "write: stalled");
      pollfd p{fd, POLLOUT, 0};
      // The result is not needed: whether the socket became ready, the 100 ms passed or a signal
      // came, the next send shows it, and giveUp is asked again only if the socket is still full.
      poll(&p, 1, 100);
      continue;
    }
    // A socket that takes nothing without saying why has been shut down.
    return PosixError("write", n < 0 ? errno : EPIPE);
  }
  return std::nullopt;
}

ErrorOr<size_t> ReceiveSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = recv(fd, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return PosixError("read", errno);
  }
}

void ShutdownSocket(int fd) {
  // Closing instead would free the number for reuse while another thread may still be blocked on
  // it.
  shutdown(fd, SHUT_RDWR);
}

void CloseSocket(int fd) {
  close(fd);
}

}  // namespace ploz
