#include "platform/bulk_socket.h"

#include "platform/discard.h"
#include "platform/posix_error.h"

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

// A byte count made of a tcp_info total and a queue length from ioctl. The
// two are read separately, so data moving in between would skew the result:
// the total is read on both sides of the queue and only an unchanged one is
// taken. count(info, queued) gives the figure, or nullopt when it cannot be
// had; moved(before, after) tells whether the total changed meanwhile.
// need is how much of tcp_info the figure reads: older kernels return less.
template <typename Count, typename Moved>
std::optional<uint64_t> SettledCount(int fd, unsigned long queueRequest, size_t need, Count count,
                                     Moved moved) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    tcp_info before{}, after{};
    socklen_t len = sizeof before;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &before, &len) != 0 || len < need) {
      return std::nullopt;
    }
    int queued = 0;
    if (ioctl(fd, queueRequest, &queued) != 0 || queued < 0) return std::nullopt;
    len = sizeof after;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &after, &len) != 0) return std::nullopt;
    if (!moved(before, after)) return count(after, static_cast<uint64_t>(queued));
  }
  return std::nullopt;
}

std::optional<uint64_t> SocketBytesConsumed(int fd) {
  // Everything the kernel has received in order, less what is still queued
  // (the total arrived with Linux 4.1).
  return SettledCount(
      fd, SIOCINQ, offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t),
      [](const tcp_info& t, uint64_t queued) -> std::optional<uint64_t> {
        if (t.tcpi_bytes_received < queued) return std::nullopt;
        return t.tcpi_bytes_received - queued;
      },
      [](const tcp_info& a, const tcp_info& b) {
        return a.tcpi_bytes_received != b.tcpi_bytes_received;
      });
}

std::optional<uint64_t> SocketBytesWritten(int fd) {
  // Data bytes put on the wire, less those sent again, plus those still
  // waiting to go (the totals arrived with Linux 4.19). The acknowledged
  // count would be simpler but counts the SYN on one end of a connection
  // and not on the other, and the FIN after a shutdown.
  return SettledCount(
      fd, SIOCOUTQNSD, offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(uint64_t),
      [](const tcp_info& t, uint64_t unsent) -> std::optional<uint64_t> {
        if (t.tcpi_state != kTcpEstablished || t.tcpi_bytes_sent < t.tcpi_bytes_retrans) {
          return std::nullopt;
        }
        return t.tcpi_bytes_sent - t.tcpi_bytes_retrans + unsent;
      },
      [](const tcp_info& a, const tcp_info& b) {
        return a.tcpi_bytes_sent != b.tcpi_bytes_sent ||
               a.tcpi_bytes_retrans != b.tcpi_bytes_retrans;
      });
}

std::optional<uint64_t> SocketBytesAckedOrQueued(int fd) {
  // SIOCOUTQ is everything written and not yet acknowledged.
  return SettledCount(
      fd, SIOCOUTQ, offsetof(tcp_info, tcpi_bytes_acked) + sizeof(uint64_t),
      [](const tcp_info& t, uint64_t queued) -> std::optional<uint64_t> {
        return t.tcpi_bytes_acked + queued;
      },
      [](const tcp_info& a, const tcp_info& b) {
        return a.tcpi_bytes_acked != b.tcpi_bytes_acked;
      });
}

std::optional<TcpCarried> SocketBytesCarried(int fd) {
  tcp_info t{};
  socklen_t len = sizeof t;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &t, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t)) {
    return std::nullopt;
  }
  // The kernel moves its receive total past a FIN like past a data byte.
  // While the descriptor is open, these are the states in which the peer's
  // FIN has arrived.
  constexpr uint8_t kTimeWait = 6, kCloseWait = 8, kLastAck = 9, kClosing = 11;
  const uint8_t s = t.tcpi_state;
  const bool peerFin = s == kCloseWait || s == kLastAck || s == kClosing || s == kTimeWait;
  TcpCarried c;
  c.received = t.tcpi_bytes_received - (peerFin && t.tcpi_bytes_received > 0 ? 1 : 0);
  // Segments the peer acknowledged selectively, past a hole, have reached
  // it as well: without them the count would stall through a loss and
  // then jump by everything sent since, once the hole is filled. They are
  // counted in whole segments, which bulk sends fill.
  c.acked = t.tcpi_bytes_acked + static_cast<uint64_t>(t.tcpi_sacked) * t.tcpi_snd_mss;
  return c;
}

ErrorOr<uint64_t> SendSome(int fd, const iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t k = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) return static_cast<uint64_t>(k);
    if (errno != EINTR) return PosixError("send", errno);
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

ErrorOr<uint64_t> DiscardQueued(int fd, uint64_t max) {
  return ReceiveDiscarding(fd, max, false);
}

bool SetWakeThreshold(int fd, uint32_t bytes) {
  int n = static_cast<int>(std::min<uint32_t>(bytes, INT32_MAX));
  return setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n) == 0;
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
