// A TCP socket listening on 127.0.0.1 at a port the kernel picks: the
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

namespace ploz::fixture {

struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};

// receiveBuffer > 0 sets SO_RCVBUF before listening, so that accepted
// connections inherit the small window. A fixture that cannot listen has
// nothing to test with: it stops the program with the reason rather than
// let every test fail later on a connection refused.
inline LoopbackListener ListenOnLoopback(int backlog, int receiveBuffer = 0) {
  LoopbackListener l;
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (l.fd >= 0) setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (l.fd >= 0 && receiveBuffer > 0) {
    setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      listen(l.fd, backlog) != 0 || getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("test fixture: listening on 127.0.0.1");
    std::abort();
  }
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace ploz::fixture
