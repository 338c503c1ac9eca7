// A TCP socket listening on 127.0.0.1 (or ::1) at a port the kernel picks: the
// starting point of every test fixture that plays the far end of a
// connection (an HTTP server, a control-server peer, a socket pair).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ploz::fixture {

struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
  bool v6 = false;
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string Address() const { return (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port); }
};

enum class LoopbackFamily { kIPv4, kIPv6 };

// receiveBuffer > 0 sets SO_RCVBUF before listening, so that accepted
// connections inherit the small window. A fixture that cannot listen has
// nothing to test with: it stops the program with the reason rather than
// let every test fail later on a connection refused.
inline LoopbackListener ListenOnLoopback(int backlog, int receiveBuffer = 0,
                                         LoopbackFamily family = LoopbackFamily::kIPv4) {
  LoopbackListener l;
  l.v6 = family == LoopbackFamily::kIPv6;
  l.fd = socket(l.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (l.fd >= 0) setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (l.fd >= 0 && receiveBuffer > 0) {
    setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_storage a{};
  socklen_t len;
  if (l.v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      listen(l.fd, backlog) != 0 || getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror(l.v6 ? "test fixture: listening on ::1" : "test fixture: listening on 127.0.0.1");
    std::abort();
  }
  l.port = l.v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return l;
}

}  // namespace ploz::fixture
