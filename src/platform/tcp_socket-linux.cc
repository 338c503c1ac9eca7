#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ip_address.h"
#include "platform/tcp_socket.h"

namespace ploz {
namespace {

std::string SysText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

Dialed DialTcp(const std::string& address) {
  // An IPv6 literal needs its brackets here: "2001:db8::1:7735" could be
  // an address with a port or an address alone.
  std::optional<HostPort> hp = SplitHostPort(address);
  if (!hp) return {-1, Error("dial tcp " + address + ": not host:port or [IPv6]:port")};
  if (hp->port.empty()) return {-1, Error("dial tcp " + address + ": missing port in address")};
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return {-1, Error("dial tcp " + address + ": lookup " + host + ": " + gai_strerror(rc))};
  }
  std::string last = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = SysText(errno);
      continue;
    }
    int rc;
    do {
      rc = connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      freeaddrinfo(list);
      return {fd, std::nullopt};
    }
    last = SysText(errno);
    close(fd);
  }
  freeaddrinfo(list);
  return {-1, Error("dial tcp " + address + ": connect: " + last)};
}

Sent SendAll(int fd, std::string_view data, const std::function<bool()>& giveUp) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (giveUp()) return {Error(ErrorCode::kTimedOut, "write: stalled"), false};
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    int err = n < 0 ? errno : EPIPE;
    return {Error("write: " + SysText(err)), err == EPIPE};
  }
  return {};
}

Received ReceiveSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = recv(fd, buf, size, 0);
    if (n >= 0) return {static_cast<size_t>(n), std::nullopt};
    if (errno == EINTR) continue;
    return {0, Error("read: " + SysText(errno))};
  }
}

void ShutdownSocket(int fd) {
  shutdown(fd, SHUT_RDWR);
}

void CloseSocket(int fd) {
  close(fd);
}

}  // namespace ploz
