// ICMP echo over a raw IPv4 socket, Linux.
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netdb.h>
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

#include "platform/icmp_echo.h"

namespace ploz {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kPayload = 8;  // the send time
constexpr std::string_view kListenPrefix = "listen ip4:icmp";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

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

}  // namespace

ErrorOr<std::string> ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Error("lookup " + host + ": " + why);
  }
  char buf[INET_ADDRSTRLEN] = {0};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
  freeaddrinfo(res);
  return std::string(buf);
}

bool IsListenError(const Error& err) {
  return err.Is(ErrorCode::kListen);
}

std::optional<Error> RunEcho(const EchoRun& run) {
  Fd sock(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (sock.get() < 0) {
    const int err = errno;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      return Error(ErrorCode::kOutOfResources, "socket ip4:icmp: " + ErrnoText(err));
    }
    return Error(ErrorCode::kListen,
                 std::string(kListenPrefix) + " 0.0.0.0: socket: " + ErrnoText(err));
  }
  // The kernel hands a raw socket every ICMP packet of the host; let only
  // echo replies through. The checks below do not rely on this filter.
  icmp_filter filter{~(1u << kEchoReply)};
  setsockopt(sock.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  // All replies of a run arrive within moments of each other; the default
  // receive buffer holds a few hundred, and the rest would be dropped as if
  // their addresses never answered. Room for each (a reply takes about
  // 1 KiB of buffer) is asked for past the system's cap where the rights
  // allow, as they do for any process that could open this socket.
  const int room = static_cast<int>(std::min<size_t>(run.addresses.size(), 1 << 16) * 2048);
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 && current < room &&
      setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }

  // Resolved address (network order) -> the caller's spellings of it.
  std::map<uint32_t, std::vector<std::string>> targets;
  for (const std::string& a : run.addresses) {
    ErrorOr<std::string> dotted = ResolveIPv4(a);
    if (!dotted.ok()) return dotted.error();
    in_addr in{};
    inet_pton(AF_INET, dotted.value().c_str(), &in);
    targets[in.s_addr].push_back(a);
  }

  const uint16_t id = Random16();
  const uint16_t seq = Random16();
  const int64_t sentAt = NowNanos();
  for (const auto& [addr, names] : targets) {
    uint8_t pkt[kIcmpHeader + kPayload] = {0};
    pkt[0] = kEchoRequest;
    Put16(pkt + 4, id);
    Put16(pkt + 6, seq);
    int64_t now = NowNanos();
    std::memcpy(pkt + kIcmpHeader, &now, kPayload);
    Put16(pkt + 2, Checksum(pkt, sizeof pkt));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    if (sendto(sock.get(), pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return Error("write ip4:icmp " + names.front() + ": " + ErrnoText(errno));
    }
  }

  std::set<uint32_t> answered;
  const int64_t deadline = sentAt + std::chrono::nanoseconds(run.MaxWait).count();
  for (;;) {
    if (run.EndWhenAllAnswered && answered.size() == targets.size()) return std::nullopt;
    int64_t now = NowNanos();
    if (now >= deadline) break;
    int waitMs = static_cast<int>((deadline - now + 999'999) / 1'000'000);
    pollfd pfd{sock.get(), POLLIN, 0};
    int ready = poll(&pfd, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error("read ip4:icmp: poll: " + ErrnoText(errno));
    }
    if (ready == 0) continue;
    for (;;) {
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return Error("read ip4:icmp: " + ErrnoText(errno));
      }
      const int64_t arrived = NowNanos();
      if (arrived >= deadline) break;
      // A raw IPv4 socket delivers the IP header in front of the ICMP message.
      if (static_cast<size_t>(n) < sizeof(iphdr)) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      size_t ipLen = ip->ihl * 4u;
      if (ip->protocol != IPPROTO_ICMP || ipLen < sizeof(iphdr) ||
          static_cast<size_t>(n) < ipLen + kIcmpHeader) {
        continue;
      }
      const uint8_t* icmp = buf + ipLen;
      size_t icmpLen = static_cast<size_t>(n) - ipLen;
      if (icmp[0] != kEchoReply || icmp[1] != 0) continue;
      auto target = targets.find(ip->saddr);
      if (target == targets.end() || answered.count(ip->saddr)) continue;

      std::chrono::nanoseconds rtt{0};
      if (Get16(icmp + 4) == id && Get16(icmp + 6) == seq) {
        if (icmpLen < kIcmpHeader + kPayload) continue;
        int64_t sent = 0;
        std::memcpy(&sent, icmp + kIcmpHeader, kPayload);
        // Our own identifier with a send time we never wrote is not our reply.
        if (sent < sentAt || sent > arrived) continue;
        rtt = std::chrono::nanoseconds(arrived - sent);
      }
      answered.insert(ip->saddr);
      if (run.OnReply) {
        for (const std::string& name : target->second) run.OnReply(name, rtt);
      }
    }
  }
  if (run.OnIdle) run.OnIdle();
  return std::nullopt;
}

}  // namespace ploz
