/*
 * Peeking and taking share one recv loop that retries interrupted calls and differ only in
 * MSG_PEEK.
 */
#include "platform/socket_peek.h"

#include <sys/socket.h>

#include <cerrno>

namespace ploz {
namespace {

int64_t Receive(int fd, char* buf, size_t len, int flags) {
  for (;;) {
    // The flag makes just this call non-blocking; the descriptor's own mode, which its other users
    // depend on, stays unchanged.
    ssize_t n = recv(fd, buf, len, flags | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

int64_t PeekReceived(int fd, char* buf, size_t len) {
  return Receive(fd, buf, len, MSG_PEEK);
}

int64_t TakeReceived(int fd, char* buf, size_t len) {
  return Receive(fd, buf, len, 0);
}

}  // namespace ploz
