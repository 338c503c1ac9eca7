#include "platform/bulk_socket.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ploz {

// The kernel's number for an established connection in tcp_info (the uapi
// header that has TCP_INFO does not name the states).
constexpr uint8_t kTcpEstablished = 1;

std::optional<uint64_t> SocketBytesConsumed(int fd) {
  // Everything the kernel has received in order, less what is still queued.
  // The two are read separately, so data arriving in between would skew the
  // difference: read the total on both sides of the queue and accept only
  // an unchanged total.
  for (int attempt = 0; attempt < 8; ++attempt) {
    tcp_info before{}, after{};
    socklen_t len = sizeof before;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &before, &len) != 0) return std::nullopt;
    // Kernels older than 4.1 return a shorter record without the total.
    if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof before.tcpi_bytes_received) {
      return std::nullopt;
    }
    int queued = 0;
    if (ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0) return std::nullopt;
    len = sizeof after;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &after, &len) != 0) return std::nullopt;
    if (before.tcpi_bytes_received == after.tcpi_bytes_received &&
        after.tcpi_bytes_received >= static_cast<uint64_t>(queued)) {
      return after.tcpi_bytes_received - static_cast<uint64_t>(queued);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> SocketBytesWritten(int fd) {
  // Data bytes put on the wire (less those sent again) plus those still
  // waiting to go, read the same careful way as above. The acknowledged
  // count would be simpler but counts the SYN on one end of a connection
  // and not on the other.
  for (int attempt = 0; attempt < 8; ++attempt) {
    tcp_info before{}, after{};
    socklen_t len = sizeof before;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &before, &len) != 0) return std::nullopt;
    // Kernels older than 4.19 return a shorter record without these.
    if (len < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof before.tcpi_bytes_retrans) {
      return std::nullopt;
    }
    int unsent = 0;
    if (ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return std::nullopt;
    len = sizeof after;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &after, &len) != 0) return std::nullopt;
    if (after.tcpi_state != kTcpEstablished) return std::nullopt;
    if (before.tcpi_bytes_sent == after.tcpi_bytes_sent &&
        before.tcpi_bytes_retrans == after.tcpi_bytes_retrans &&
        after.tcpi_bytes_sent >= after.tcpi_bytes_retrans) {
      return after.tcpi_bytes_sent - after.tcpi_bytes_retrans + static_cast<uint64_t>(unsent);
    }
  }
  return std::nullopt;
}

int64_t SendSome(int fd, const iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t k = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    return k;
  }
}

bool LimitUnsentBytes(int fd, uint32_t bytes) {
  return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

Readiness WaitWritable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN | POLLOUT, 0};
  for (;;) {
    int n = poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Readiness::kTimedOut;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) return Readiness::kPeerSpoke;
    return Readiness::kWritable;
  }
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizer runtimes mark recv's buffer as written for the length
// returned, even when MSG_TRUNC dropped the bytes, so a null buffer shows up
// as a wild write. Sanitized builds give them somewhere real to point at.
constexpr bool kScratchForSanitizers = true;
#else
constexpr bool kScratchForSanitizers = false;
#endif

int64_t DiscardQueued(int fd, uint64_t max) {
  char* buf = nullptr;
  size_t want = static_cast<size_t>(std::min<uint64_t>(max, SIZE_MAX >> 1));
  if constexpr (kScratchForSanitizers) {
    thread_local std::vector<char> scratch(1 << 20);
    buf = scratch.data();
    want = std::min(want, scratch.size());
  }
  for (;;) {
    // On a TCP socket MSG_TRUNC discards the data rather than copying it.
    ssize_t k = recv(fd, buf, want, MSG_TRUNC | MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    return k;
  }
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

}  // namespace ploz
