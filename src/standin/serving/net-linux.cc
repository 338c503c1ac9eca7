/*
 * Wraps the Linux socket and file calls a test server needs: opening listeners, tuning
 * connections, and moving body bytes in bulk. ListenOnEvery builds on ListenTcp and BoundPort to
 * put several addresses on one port. For sending large bodies, MakeFillerFile makes an in-memory
 * file that SendFromFile can repeat up to the wanted length. Descriptors returned on success
 * belong to the caller; on failure the functions close the ones they opened.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "standin/serving/net.h"

#include "platform/discard.h"
#include "platform/ip_address.h"

namespace standin {

// *fd is set only on success. Port 0 lets the kernel choose a free port, which BoundPort then
// tells.
std::optional<ploz::Error> ListenTcp(const std::string& addr, int port, int rcvbuf, int* fd,
                                     int backlog) {
  sockaddr_storage sa{};
  socklen_t saLen = 0;
  const bool v6 = ploz::IsIPv6Literal(addr);
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr);
    saLen = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &a4->sin_addr) != 1) {
      return ploz::Error(ploz::ErrorCode::kListen, "not an IP address: " + addr);
    }
    saLen = sizeof *a4;
  }
  int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    return ploz::Error(ploz::ErrorCode::kListen, std::string("socket: ") + std::strerror(errno));
  }
  int one = 1;
  // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An IPv6 socket takes its own address only, never IPv4 through a mapped
  // one: both families of a server then share one port number.
  if (v6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Set before listen because accepted connections inherit the size and the TCP window scale is
  // settled during the handshake.
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), saLen) != 0 || listen(s, backlog) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(s);
    ploz::ErrorCode code = e == EADDRINUSE ? ploz::ErrorCode::kAddressInUse
                           : e == EACCES   ? ploz::ErrorCode::kPermissionDenied
                                           : ploz::ErrorCode::kListen;
    return ploz::Error(
        code, "cannot listen on " + ploz::JoinHostPort(addr, port) + ": " + std::strerror(e));
  }
  *fd = s;
  return std::nullopt;
}

// Tries the address out by listening on it with a port the kernel picks, then closes the socket.
// Any failure counts as not local, including running out of descriptors.
bool IsLocalAddress(const std::string& addr) {
  int fd = -1;
  std::optional<ploz::Error> e = ListenTcp(addr, 0, 0, &fd, 1);
  if (fd >= 0) close(fd);
  return !e;
}

int BoundPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// Pass an empty *fds: on failure every descriptor in it is closed and the list cleared.
std::optional<ploz::Error> ListenOnEvery(const std::vector<std::string>& addresses, int port,
                                         int rcvbuf, int backlog, std::vector<int>* fds) {
  std::optional<ploz::Error> err;
  // With port 0 the first address gets a free port, say 40001, which may be in use on the second
  // address. Starting over draws another port, up to 20 times. A fixed port would fail the same
  // way again, so its error is returned at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int p = port;
    for (const std::string& addr : addresses) {
      int fd = -1;
      err = ListenTcp(addr, p, rcvbuf, &fd, backlog);
      if (err) break;
      // Several loops may wake for one connection: the losers must not block.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      if (p == 0) p = BoundPort(fd);  // the other addresses take the same port
      fds->push_back(fd);
    }
    if (!err) return std::nullopt;
    for (int fd : *fds) close(fd);
    fds->clear();
    if (port != 0 || !err->Is(ploz::ErrorCode::kAddressInUse)) return err;
  }
  return err;
}

uint64_t RaiseOpenFilesLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  // A process may raise its soft limit up to the hard one without privileges. If that fails, the
  // old limit is returned; 0 means it could not be read.
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_cur);
}

uint64_t OpenFilesLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_cur);
}

// A value of 0 seconds means no timeout.
void SetTimeouts(int fd, int recvSeconds, int sendSeconds) {
  timeval r{recvSeconds, 0}, s{sendSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

bool SetPacingRate(int fd, uint64_t bytesPerSecond) {
  // The 64-bit form of the option exists since Linux 4.20; older kernels take 32 bits.
  if (setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &bytesPerSecond, sizeof bytesPerSecond) == 0) {
    return true;
  }
  // Clamped because a plain cast would wrap: 4294967297 would become 1 byte per second.
  uint32_t r = bytesPerSecond > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytesPerSecond);
  return setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &r, sizeof r) == 0;
}

bool SendAll(int fd, const void* data, size_t n, bool more) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. MSG_MORE tells the kernel that more data follows, so it can fill up segments.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (k < 0 && errno == EINTR) continue;
    // A send timeout ends up here too. Part of the data may already be sent, so the caller cannot
    // simply repeat the call.
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool SendFromFile(int fd, int file, uint64_t fileSize, uint64_t n) {
  while (n > 0) {
    // Each pass sends the file from its start again: n = 2500 with a file of 1000 bytes takes
    // passes of 1000, 1000 and 500. Passing off leaves the file's own position alone, so
    // connections can share one descriptor.
    off_t off = 0;
    size_t want = static_cast<size_t>(n < fileSize ? n : fileSize);
    while (static_cast<size_t>(off) < want) {
      ssize_t k = sendfile(fd, file, &off, want - static_cast<size_t>(off));
      if (k < 0 && errno == EINTR) continue;
      // 0 means that the file ended before fileSize, which would otherwise loop forever.
      if (k <= 0) return false;
    }
    n -= want;
  }
  return true;
}

ssize_t RecvDiscard(int fd, size_t n) {
  const ploz::ErrorOr<uint64_t> k = ploz::ReceiveDiscarding(fd, n, true);
  return k.ok() ? static_cast<ssize_t>(k.value()) : -1;
}

int MakeFillerFile(uint64_t size) {
  int fd = memfd_create("ploz-standin-body", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> block(1 << 20);
  // The letters A to Z repeat within a block and start again at 'A' with each block of 1 MiB,
  // which ends in 'V' because 26 does not divide its size.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + i % 26);
  uint64_t done = 0;
  while (done < size) {
    size_t n = static_cast<size_t>(size - done < block.size() ? size - done : block.size());
    ssize_t k = write(fd, block.data(), n);
    if (k <= 0) {
      close(fd);
      return -1;
    }
    // Counts what was really written. After a short write the next one starts at the block's
    // beginning, so the size is exact but the letters may shift.
    done += static_cast<uint64_t>(k);
  }
  return fd;
}

}  // namespace standin
