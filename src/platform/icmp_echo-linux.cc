// ICMP echo over raw ICMP and ICMPv6 sockets, or the kernel's datagram
// ("ping") sockets where raw ones are refused, Linux.
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/icmp_echo.h"

namespace ploz {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEcho6Request = 128;
constexpr uint8_t kEcho6Reply = 129;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kPayload = 8;  // the send time

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len % 2) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Every identifier/sequence pair is drawn afresh so that concurrent runs on
// one host, which all see each other's replies, can tell theirs apart.
uint16_t Random16() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 0xffff)(gen));
}

// A target's key: its family and address bytes, as a reply's source gives them.
std::string Key4(const in_addr& a) {
  return std::string(1, '4') + std::string(reinterpret_cast<const char*>(&a), sizeof a);
}
std::string Key6(const in6_addr& a) {
  return std::string(1, '6') + std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

struct Target {
  sockaddr_storage to{};
  socklen_t toLen = 0;
  bool v6 = false;
  std::vector<std::string> names;  // the caller's spellings of the address
};

bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// One family's echo socket. A raw one when the process may open it; else the
// kernel's datagram ICMP socket, which a process whose group the network
// namespace's net.ipv4.ping_group_range admits may open without rights (the
// range covers ICMPv6 as well). The network names follow the resolver's
// ("ip4:icmp", "ip6:ipv6-icmp") so a failure says which one was refused; when
// both kinds are refused the error is the raw socket's.
struct EchoSocket {
  Fd fd{-1};
  // A datagram socket: the kernel owns the echo identifier (it writes its
  // own into every request and hands this socket only the replies that carry
  // it) and the checksum, and delivers the ICMP message without the IP header.
  bool datagram = false;
};

std::optional<Error> OpenEchoSocket(bool v6, size_t targets, EchoSocket* out) {
  const char* net = v6 ? "ip6:ipv6-icmp" : "ip4:icmp";
  const int domain = v6 ? AF_INET6 : AF_INET;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  int fd = socket(domain, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    const int err = errno;
    if (OutOfResources(err)) {
      return Error(ErrorCode::kOutOfResources,
                   std::string("socket ") + net + ": " + ErrnoText(err));
    }
    if (err == EPERM || err == EACCES) {
      fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
      if (fd < 0 && OutOfResources(errno)) {
        return Error(ErrorCode::kOutOfResources,
                     std::string("socket ") + net + ": " + ErrnoText(errno));
      }
      out->datagram = fd >= 0;
    }
    if (fd < 0) {
      return Error(ErrorCode::kListen, std::string("listen ") + net + (v6 ? " [::]" : " 0.0.0.0") +
                                           ": socket: " + ErrnoText(err));
    }
  }
  out->fd.reset(fd);
  // The kernel hands a raw socket every ICMP packet of the host; let only
  // echo replies through. The checks below do not rely on this filter.
  // On an ICMPv6 socket the kernel also fills in the checksum of what we
  // send, which covers a pseudo-header of addresses we do not pick. A
  // datagram socket sees only its own replies and needs no filter.
  if (!out->datagram && v6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(kEcho6Reply, &filter);
    setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  } else if (!out->datagram) {
    icmp_filter filter{~(1u << kEchoReply)};
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }
  // All replies of a run arrive within moments of each other; the default
  // receive buffer holds a few hundred, and the rest would be dropped as if
  // their addresses never answered. Room for each (a reply takes about
  // 1 KiB of buffer) is asked for past the system's cap where the rights
  // allow, and within it otherwise.
  const int room = static_cast<int>(std::min<size_t>(targets, 1 << 16) * 2048);
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 && current < room &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  return std::nullopt;
}

std::optional<Error> Resolve(const std::string& host, AddressFamily family, Target* t) {
  if (std::optional<Error> err = ResolveSocketAddress(host, family, &t->to, &t->toLen)) return err;
  t->v6 = t->to.ss_family == AF_INET6;
  return std::nullopt;
}

// What one raw socket delivers: the reply's source key and its ICMP message.
struct Received {
  std::string key;
  const uint8_t* icmp = nullptr;
  size_t icmpLen = 0;
};

// A raw IPv4 socket delivers the IP header in front of the ICMP message; a
// raw ICMPv6 socket and both datagram sockets deliver the message alone,
// with the source beside it.
std::optional<Received> Parse(bool v6, bool datagram, const uint8_t* buf, size_t n,
                              const sockaddr_storage& from) {
  Received r;
  if (v6 || datagram) {
    if (from.ss_family != (v6 ? AF_INET6 : AF_INET) || n < kIcmpHeader) return std::nullopt;
    r.key = v6 ? Key6(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr)
               : Key4(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr);
    r.icmp = buf;
    r.icmpLen = n;
  } else {
    if (n < sizeof(iphdr)) return std::nullopt;
    const auto* ip = reinterpret_cast<const iphdr*>(buf);
    const size_t ipLen = ip->ihl * 4u;
    if (ip->protocol != IPPROTO_ICMP || ipLen < sizeof(iphdr) || n < ipLen + kIcmpHeader) {
      return std::nullopt;
    }
    in_addr src{};
    src.s_addr = ip->saddr;
    r.key = Key4(src);
    r.icmp = buf + ipLen;
    r.icmpLen = n - ipLen;
  }
  if (r.icmp[0] != (v6 ? kEcho6Reply : kEchoReply) || r.icmp[1] != 0) return std::nullopt;
  return r;
}

// What an unconnected datagram ICMP socket may report on a read when an
// ICMP error came back for one of its requests: that address only stays
// silent, the run goes on.
bool IsReportedIcmpError(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EMSGSIZE:
    case EPROTO:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsListenError(const Error& err) {
  return err.Is(ErrorCode::kListen);
}

std::optional<Error> RunEcho(const EchoRun& run) {
  // Resolved address -> the target, each address once.
  std::map<std::string, Target> targets;
  size_t count4 = 0, count6 = 0;
  std::optional<Error> unresolved;
  for (const std::string& a : run.addresses) {
    Target t;
    if (auto err = Resolve(a, run.family, &t)) {
      unresolved = unresolved ? unresolved : err;
      continue;
    }
    std::string key = t.v6 ? Key6(reinterpret_cast<sockaddr_in6*>(&t.to)->sin6_addr)
                           : Key4(reinterpret_cast<sockaddr_in*>(&t.to)->sin_addr);
    auto [it, fresh] = targets.try_emplace(key, t);
    if (fresh) ++(t.v6 ? count6 : count4);
    it->second.names.push_back(a);
  }

  // The sockets come first: a run without rights says so before it says
  // anything about its addresses. A run with no target at all still tries
  // the IPv4 socket, which is how the rights are told.
  EchoSocket sock4, sock6;
  if (count4 > 0 || count6 == 0) {
    if (auto err = OpenEchoSocket(false, count4, &sock4)) return err;
  }
  if (count6 > 0) {
    if (auto err = OpenEchoSocket(true, count6, &sock6)) return err;
  }
  if (unresolved) return unresolved;

  const uint16_t id = Random16();
  const uint16_t seq = Random16();
  const int64_t sentAt = NowNanos();
  for (const auto& [key, t] : targets) {
    uint8_t pkt[kIcmpHeader + kPayload] = {0};
    pkt[0] = t.v6 ? kEcho6Request : kEchoRequest;
    Put16(pkt + 4, id);
    Put16(pkt + 6, seq);
    int64_t now = NowNanos();
    std::memcpy(pkt + kIcmpHeader, &now, kPayload);
    if (!t.v6) Put16(pkt + 2, Checksum(pkt, sizeof pkt));
    const int fd = t.v6 ? sock6.fd.get() : sock4.fd.get();
    if (sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&t.to), t.toLen) < 0) {
      return Error(std::string("write ") + (t.v6 ? "ip6:ipv6-icmp " : "ip4:icmp ") +
                   t.names.front() + ": " + ErrnoText(errno));
    }
  }

  std::set<std::string> answered;
  const int64_t deadline = sentAt + std::chrono::nanoseconds(run.MaxWait).count();
  std::vector<pollfd> fds;
  if (sock4.fd.get() >= 0) fds.push_back({sock4.fd.get(), POLLIN, 0});
  if (sock6.fd.get() >= 0) fds.push_back({sock6.fd.get(), POLLIN, 0});
  for (;;) {
    if (run.EndWhenAllAnswered && answered.size() == targets.size()) return std::nullopt;
    int64_t now = NowNanos();
    if (now >= deadline) break;
    int waitMs = static_cast<int>((deadline - now + 999'999) / 1'000'000);
    for (pollfd& p : fds) p.revents = 0;
    int ready = poll(fds.data(), fds.size(), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error("read icmp: poll: " + ErrnoText(errno));
    }
    if (ready == 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      const bool v6 = p.fd == sock6.fd.get();
      const bool datagram = (v6 ? sock6 : sock4).datagram;
      for (;;) {
        uint8_t buf[1500];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(p.fd, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR || (datagram && IsReportedIcmpError(errno))) continue;
          return Error(std::string("read ") + (v6 ? "ip6:ipv6-icmp: " : "ip4:icmp: ") +
                       ErrnoText(errno));
        }
        const int64_t arrived = NowNanos();
        if (arrived >= deadline) break;
        std::optional<Received> r = Parse(v6, datagram, buf, static_cast<size_t>(n), from);
        if (!r) continue;
        auto target = targets.find(r->key);
        if (target == targets.end() || answered.count(r->key)) continue;

        // A datagram socket's replies carry the kernel's identifier, not
        // ours; the kernel has matched it, and the sequence and the sender
        // are left to tell this run's reply.
        std::chrono::nanoseconds rtt{0};
        if ((datagram || Get16(r->icmp + 4) == id) && Get16(r->icmp + 6) == seq) {
          if (r->icmpLen < kIcmpHeader + kPayload) continue;
          int64_t sent = 0;
          std::memcpy(&sent, r->icmp + kIcmpHeader, kPayload);
          // Our own identifier with a send time we never wrote is not our reply.
          if (sent < sentAt || sent > arrived) continue;
          rtt = std::chrono::nanoseconds(arrived - sent);
        }
        answered.insert(r->key);
        if (run.OnReply) {
          for (const std::string& name : target->second.names) run.OnReply(name, rtt);
        }
      }
    }
  }
  if (run.OnIdle) run.OnIdle();
  return std::nullopt;
}

}  // namespace ploz
