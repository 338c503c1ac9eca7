/*
 * Opens listening TCP sockets and moves bulk data over connected ones with Linux calls, working on
 * plain descriptors and keeping no state between calls. A caller can listen on port 0 and then ask
 * BoundPort which port the kernel chose. Bodies go out either from memory through SendAll or from
 * a descriptor such as the one MakeFillerFile returns, which SendFromFile repeats to reach the
 * wanted length. Limits set by SetTimeouts also end the send loops, which report an expired wait
 * as failure.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "standin/net.h"

#include "platform/discard.h"

namespace standin {

// Writes *fd only on success, and the caller then owns that socket. Host names are refused, since
// inet_pton takes literals only.
std::optional<ploz::Error> ListenTcp(const std::string& addr, int port, int rcvbuf, int* fd) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &sa4->sin_addr) == 1) {
    sa4->sin_family = AF_INET;
    sa4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &sa6->sin6_addr) == 1) {
    sa6->sin6_family = AF_INET6;
    sa6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa6;
  } else {
    return ploz::Error(ploz::ErrorCode::kListen, "not an IPv4 or IPv6 address: " + addr);
  }
  int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    return ploz::Error(ploz::ErrorCode::kListen, std::string("socket: ") + std::strerror(errno));
  }
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen so that accepted connections inherit the size in time for their window
  // scaling; 0 keeps the system default.
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, 512) != 0) {
    // Saved first because close may overwrite errno, which picks the code and the message below.
    int e = errno;
    close(s);
    ploz::ErrorCode code = e == EADDRINUSE ? ploz::ErrorCode::kAddressInUse
                           : e == EACCES   ? ploz::ErrorCode::kPermissionDenied
                                           : ploz::ErrorCode::kListen;
    std::string host = ss.ss_family == AF_INET6 ? "[" + addr + "]" : addr;
    return ploz::Error(
        code, "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(e));
  }
  *fd = s;
  return std::nullopt;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A value of 0 seconds means waiting without limit in that direction.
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
  // Clamped, since a plain cast would wrap: 5000000000 would become 705032704.
  uint32_t r = bytesPerSecond > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytesPerSecond);
  return setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &r, sizeof r) == 0;
}

bool SendAll(int fd, const void* data, size_t n, bool more) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; MSG_MORE lets the
    // kernel hold a partial segment for data that follows.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Needs a non-zero fileSize when n is non-zero. With a 4 MiB file and n of 10 MiB, the passes send
// 4, 4 and 2 MiB.
bool SendFromFile(int fd, int file, uint64_t fileSize, uint64_t n) {
  while (n > 0) {
    // With an explicit offset, sendfile leaves the file's own position alone, so sends can share
    // one descriptor.
    off_t off = 0;
    size_t want = static_cast<size_t>(n < fileSize ? n : fileSize);
    while (static_cast<size_t>(off) < want) {
      ssize_t k = sendfile(fd, file, &off, want - static_cast<size_t>(off));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
    }
    n -= want;
  }
  return true;
}

ssize_t RecvDiscard(int fd, size_t n) {
  return ploz::ReceiveDiscarding(fd, n, true);
}

// The caller closes the returned descriptor, which frees the memory behind it; -1 means failure.
int MakeFillerFile(uint64_t size) {
  int fd = memfd_create("ploz-standin-body", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + i % 26);
  uint64_t done = 0;
  while (done < size) {
    size_t n = static_cast<size_t>(size - done < block.size() ? size - done : block.size());
    ssize_t k = write(fd, block.data(), n);
    if (k <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<uint64_t>(k);
  }
  return fd;
}

}  // namespace standin
