// Test-only helpers for code that sends ICMP echoes: a thread in a private
// network namespace (only loopback, with or without the kernel's echo
// answers), a thread without the right to open raw sockets, and a watcher
// and a sender of ICMP packets on the loopback wire. Threads the
// function starts inherit both, so whole probe passes can run inside.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ploz::icmptest {

inline bool IsRoot() {
  return geteuid() == 0;
}

// Runs fn on a new thread in a fresh network namespace whose loopback is up.
// With answerEcho false the kernel of that namespace ignores every echo
// request, so its loopback addresses really do not answer.
inline bool RunInPrivateNetwork(bool answerEcho, const std::function<void()>& fn,
                                std::string* why) {
  bool ok = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) close(s);
    if (!up) {
      *why = std::string("bringing lo up: ") + std::strerror(errno);
      return;
    }
    // Network sysctls follow the namespace of the thread that opens them.
    for (const char* sysctl :
         {"/proc/sys/net/ipv4/icmp_echo_ignore_all", "/proc/sys/net/ipv6/icmp/echo_ignore_all"}) {
      int fd = open(sysctl, O_WRONLY | O_CLOEXEC);
      const char* value = answerEcho ? "0" : "1";
      bool set = fd >= 0 && write(fd, value, 1) == 1;
      if (fd >= 0) close(fd);
      if (!set) {
        *why = std::string(sysctl) + ": " + std::strerror(errno);
        return;
      }
    }
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

// Sets which groups may open the kernel's datagram ICMP sockets (IPv4 and
// IPv6 alike) in the calling thread's network namespace; low > high admits
// none, which is what a new namespace starts with.
inline bool SetPingGroupRange(unsigned low, unsigned high, std::string* why) {
  const char* sysctl = "/proc/sys/net/ipv4/ping_group_range";
  const std::string value = std::to_string(low) + " " + std::to_string(high);
  int fd = open(sysctl, O_WRONLY | O_CLOEXEC);
  bool set = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  if (!set) *why = std::string(sysctl) + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return set;
}

// Whether this thread may open a datagram ICMP socket here.
inline bool DatagramIcmpOpens() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Runs fn on a new thread whose effective capabilities lack CAP_NET_RAW.
// Capabilities are per thread, so the rest of the process keeps its rights.
inline bool RunWithoutRawSockets(const std::function<void()>& fn, std::string* why) {
  bool ok = false;
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) {
      *why = std::string("capget: ") + std::strerror(errno);
      return;
    }
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    if (syscall(SYS_capset, &hdr, data) != 0) {
      *why = std::string("capset: ") + std::strerror(errno);
      return;
    }
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

struct EchoPacket {
  in_addr_t src = 0, dst = 0;
  uint8_t type = 0;
  uint16_t id = 0, seq = 0;
  std::vector<uint8_t> payload;
  bool checksumOk = false;
};

inline uint16_t IcmpChecksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n % 2) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

inline in_addr_t Addr(const char* dotted) {
  return inet_addr(dotted);
}

// Watches the ICMP traffic of the current network namespace.
class Sniffer {
 public:
  Sniffer() : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
  ~Sniffer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The next echo request that goes to dst.
  std::optional<EchoPacket> NextRequestTo(in_addr_t dst, std::chrono::milliseconds within) {
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + within;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[1500];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      auto* ip = reinterpret_cast<iphdr*>(buf);
      size_t hl = ip->ihl * 4u;
      if (n < static_cast<ssize_t>(hl + 8)) continue;
      const uint8_t* icmp = buf + hl;
      EchoPacket e;
      e.src = ip->saddr;
      e.dst = ip->daddr;
      e.type = icmp[0];
      e.id = static_cast<uint16_t>((icmp[4] << 8) | icmp[5]);
      e.seq = static_cast<uint16_t>((icmp[6] << 8) | icmp[7]);
      e.payload.assign(icmp + 8, static_cast<const uint8_t*>(buf) + n);
      e.checksumOk = IcmpChecksum(icmp, n - hl) == 0;
      if (e.type == 8 && e.dst == dst) return e;
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

// Watches the ICMPv6 echo requests of the current network namespace; a
// raw ICMPv6 socket hands over the message alone, its source beside it.
class Sniffer6 {
 public:
  Sniffer6() : fd_(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)) {
    icmp6_filter f;
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REQUEST, &f);
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
  }
  ~Sniffer6() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The next echo request (type 128) that arrives.
  std::optional<EchoPacket> NextRequest(std::chrono::milliseconds within) {
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + within;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[1500];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 8 || buf[0] != ICMP6_ECHO_REQUEST) continue;
      EchoPacket e;
      e.type = buf[0];
      e.id = static_cast<uint16_t>((buf[4] << 8) | buf[5]);
      e.seq = static_cast<uint16_t>((buf[6] << 8) | buf[7]);
      e.payload.assign(buf + 8, buf + n);
      return e;
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

// Sends an ICMPv6 message from ::1 to ::1; the kernel fills in the checksum.
inline bool InjectIcmp6(uint8_t type, uint16_t id, uint16_t seq,
                        const std::vector<uint8_t>& payload) {
  int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) return false;
  std::vector<uint8_t> pkt(8 + payload.size());
  pkt[0] = type;
  pkt[4] = id >> 8;
  pkt[5] = id & 0xff;
  pkt[6] = seq >> 8;
  pkt[7] = seq & 0xff;
  std::copy(payload.begin(), payload.end(), pkt.begin() + 8);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  bool sent = sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(pkt.size());
  close(fd);
  return sent;
}

// Puts an ICMP message with a chosen source address on the loopback wire.
inline bool InjectIcmp(in_addr_t src, in_addr_t dst, uint8_t type, uint16_t id, uint16_t seq,
                       const std::vector<uint8_t>& payload) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  std::vector<uint8_t> pkt(sizeof(iphdr) + 8 + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_ICMP;
  ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
  ip->saddr = src;
  ip->daddr = dst;
  uint8_t* icmp = pkt.data() + sizeof(iphdr);
  icmp[0] = type;
  icmp[4] = id >> 8;
  icmp[5] = id & 0xff;
  icmp[6] = seq >> 8;
  icmp[7] = seq & 0xff;
  std::copy(payload.begin(), payload.end(), icmp + 8);
  uint16_t c = IcmpChecksum(icmp, 8 + payload.size());
  icmp[2] = c >> 8;
  icmp[3] = c & 0xff;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = dst;
  bool sent = sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(pkt.size());
  close(fd);
  return sent;
}

// While it lives, the process may open only `spare` descriptors more than
// it has open now, as under a low limit on open files.
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // New descriptors take the lowest free numbers below the limit: stop
    // the limit where exactly `spare` of those are left.
    std::vector<int> open = OpenFds();
    rlim_t limit = 0;
    for (int free = 0; free < spare; ++limit) {
      if (std::find(open.begin(), open.end(), static_cast<int>(limit)) == open.end()) ++free;
    }
    rlimit low = saved_;
    low.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  static std::vector<int> OpenFds() {
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
      }
      closedir(d);
    }
    return fds;
  }
  rlimit saved_{};
};

}  // namespace ploz::icmptest

// For gtest bodies: skip unless root; run the braced body in a private network.
#define REQUIRE_ROOT() \
  if (!::ploz::icmptest::IsRoot()) GTEST_SKIP() << "raw ICMP sockets need root"

#define IN_NETWORK(answer, ...)                                                \
  do {                                                                         \
    std::string why;                                                           \
    if (!::ploz::icmptest::RunInPrivateNetwork(answer, [&] __VA_ARGS__, &why)) \
      GTEST_SKIP() << why;                                                     \
  } while (0)
