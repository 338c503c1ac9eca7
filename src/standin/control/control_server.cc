#include "standin/control/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "base/log_escape.h"
#include "standin/control/control_line.h"
#include "standin/serving/net.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 4096;
constexpr auto kLoginWait = std::chrono::seconds(30);
constexpr auto kSilenceLimit = std::chrono::minutes(15);
// An agent that takes none of its bytes for this long is gone, as a blocking
// send with this time-out would have found.
constexpr auto kStallLimit = std::chrono::seconds(10);
// Unsent bytes a connection may hold. The protocol's own lines are a few
// bytes each and no ping is queued behind unsent bytes, so only an
// operator's send, which may carry a long line on purpose (up to 16 MiB),
// comes near it; the stall limit frees it from a peer that does not read.
constexpr size_t kMaxQueued = (16u << 20) + 64 * 1024;
// Files kept for the stand-in's other endpoints when the bound on control
// connections comes from the open-files limit.
constexpr uint64_t kFilesForOthers = 256;
// A storm of dials waits in the kernel's queue rather than being refused;
// the kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
constexpr auto kSweepPeriod = std::chrono::milliseconds(200);
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = 1;

// An agent's bytes as the log and the admin interface show them: control
// bytes and bytes above 0x7e as \xNN, cut after 200 bytes.
std::string Escaped(std::string_view bytes) {
  return ploz::EscapeEveryByte(bytes, 200);
}

int64_t SecondsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
}

// A peer that acknowledges nothing is gone. Every ping period puts a ping in
// flight (late by at most one sweep); the kernel retransmits it one
// retransmission time-out (RTO) later and, with TCP_USER_TIMEOUT set, gives
// up half a period after that retransmission if nothing was acknowledged.
// The connection thus closes within P + sweep + RTO + P/2 of the peer's
// last acknowledgement: within two periods P wherever the RTO is below
// P/2 less a sweep, as on any path at the default period of 60 s, and on
// a LAN from a period of one second. Keep-alive probes cover a connection
// with nothing in flight; with the user time-out set they end it on the
// same bound. The user time-out also ends a peer that keeps its window
// shut that long, as no agent that reads its lines does.
//
// The period counted here: without pings 60 s, and at most what the kernel
// takes as a keep-alive idle time (32767 s).
int DeadPeerPeriod(int pingPeriodSeconds) {
  return pingPeriodSeconds > 0 ? std::min(pingPeriodSeconds, 32767) : 60;
}

std::chrono::milliseconds DeadPeerTimeout(int pingPeriodSeconds) {
  return std::chrono::milliseconds(DeadPeerPeriod(pingPeriodSeconds) * 500);
}

void LimitDeadPeer(int fd, int pingPeriodSeconds) {
  const int period = DeadPeerPeriod(pingPeriodSeconds);
  const int on = 1, idle = period, interval = std::max(1, period / 4), probes = 4;
  const unsigned timeoutMs = static_cast<unsigned>(DeadPeerTimeout(pingPeriodSeconds).count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof timeoutMs);
}

std::string PeerText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "an unknown peer";
}

}  // namespace

// One connection, owned by the loop. fd is -1 once it is closed; the object
// itself lives until the end of the loop's round, so that events of the same
// round that name it find it closed rather than freed.
struct ControlServer::Conn {
  uint64_t id = 0;
  int fd = -1;
  bool loggedIn = false;
  bool closing = false;  // close once out is sent
  bool watchingWrite = false;
  std::string peer;
  sockaddr_storage addr{};
  std::string in;   // a partial line, at most kMaxLine bytes
  std::string out;  // bytes the socket has not taken yet
  size_t outSent = 0;
  std::string user;
  std::string machine;
  Clock::time_point since = Clock::now();
  Clock::time_point lastHeard = since;
  Clock::time_point nextPing = Clock::time_point::max();
  Clock::time_point lastProgress = since;  // the socket last took bytes
  int64_t pongs = 0;
  int64_t keepAlives = 0;
  std::string lastLine;
  // On a holder: the newcomer whose login of this name waits for our ping's
  // answer; on that newcomer: the holder, and until when it may answer.
  uint64_t challenger = 0;
  uint64_t claimOf = 0;
  Clock::time_point claimDeadline;

  size_t unsent() const { return out.size() - outSent; }
  std::string name() const { return loggedIn ? machine : "an agent"; }
};

std::string ControlServer::LostWhy(const Conn& c, int err) const {
  if (err != ETIMEDOUT) return "";
  // The kernel's user time-out: the peer acknowledged nothing, or took
  // nothing into a window it keeps shut, for half a ping period.
  return "connection of " + c.name() + " at " + c.peer +
         " closed: nothing sent to it got through for " +
         std::to_string(DeadPeerTimeout(config_.pingPeriodSeconds).count()) + " ms";
}

ControlServer::ControlServer(ControlConfig config, Credentials* credentials, RequestLog* log)
    : config_(std::move(config)), credentials_(credentials), log_(log) {}

ControlServer::~ControlServer() {
  Stop();
}

std::optional<ploz::Error> ControlServer::ListenAll(int port) {
  if (config_.listenAddresses.empty()) {
    return ploz::Error(ploz::ErrorCode::kListen, "no address for the control server");
  }
  return ListenOnEvery(config_.listenAddresses, port, 0, kListenBacklog, &listenFds_);
}

void ControlServer::CloseListeners() {
  for (int fd : listenFds_) close(fd);  // also takes it out of the epoll set
  listenFds_.clear();
}

std::optional<ploz::Error> ControlServer::Start(int port) {
  if (std::optional<ploz::Error> err = ListenAll(port)) return err;
  port_ = BoundPort(listenFds_.at(0));
  maxConnections_ = config_.maxConnections;
  if (maxConnections_ == 0) {
    uint64_t files = OpenFilesLimit();
    maxConnections_ =
        files > kFilesForOthers + 16
            ? static_cast<size_t>(std::min<uint64_t>(files - kFilesForOthers, 1u << 24))
            : 16;
  }
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event le{EPOLLIN, {.u64 = kListenTag}};
  epoll_event we{EPOLLIN, {.u64 = kWakeTag}};
  bool watched = epollFd_ >= 0;
  for (int fd : listenFds_) watched = watched && epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &le) == 0;
  if (!watched || wakeFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &we) != 0) {
    std::string why = strerror(errno);
    CloseListeners();
    for (int* fd : {&epollFd_, &wakeFd_, &reserveFd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    return ploz::Error(ploz::ErrorCode::kListen, "cannot set up the control server: " + why);
  }
  {
    ploz::MutexLock lock(mu_);
    running_ = true;
    stopping_ = false;
  }
  loop_ = std::thread(&ControlServer::Loop, this);
  return std::nullopt;
}

void ControlServer::Stop() {
  {
    ploz::MutexLock lock(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  if (loop_.joinable()) loop_.join();
  CloseListeners();
  for (int* fd : {&epollFd_, &wakeFd_, &reserveFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool ControlServer::RunInLoop(const std::function<void()>& fn) {
  // The task owns the promise too: the waiter may return, and drop its
  // share, while set_value is still on its way out.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    ploz::MutexLock lock(mu_);
    if (!running_) return false;
    tasks_.push_back([&fn, done] {
      fn();
      done->set_value();
    });
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  finished.wait();
  return true;
}

void ControlServer::Loop() {
  std::vector<epoll_event> events(256);
  auto nextSweep = Clock::now() + kSweepPeriod;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - Clock::now());
    int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()),
                       static_cast<int>(std::max<int64_t>(0, wait.count()) + 1));
    if (n < 0 && errno != EINTR) {
      log_->Add("control", std::string("event loop failed: ") + strerror(errno));
      n = 0;
      std::this_thread::sleep_for(kSweepPeriod);
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t count;
        (void)!read(wakeFd_, &count, sizeof count);
        continue;
      }
      if (tag == kListenTag) {
        AcceptAll();
        continue;
      }
      auto it = conns_.find(tag);
      if (it == conns_.end() || it->second->fd < 0) continue;
      Conn& c = *it->second;
      if (events[i].events & EPOLLOUT) Flush(c);
      if (c.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) OnReadable(c);
    }

    std::vector<std::function<void()>> tasks;
    bool stop;
    {
      ploz::MutexLock lock(mu_);
      tasks.swap(tasks_);
      stop = stopping_;
      // No task is taken after this one, so none waits for good.
      if (stop) running_ = false;
    }
    for (auto& t : tasks) t();
    tasks.clear();
    if (stop) {
      ploz::MutexLock lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();

    if (stop) {
      for (auto& [id, c] : conns_) {
        if (c->fd >= 0) Close(*c, "");
      }
      Reap();
      return;
    }
    if (Clock::now() >= nextSweep) {
      Sweep();
      nextSweep = Clock::now() + kSweepPeriod;
    }
    Reap();
  }
}

void ControlServer::AcceptAll() {
  // The event names no socket: each is asked, and one with nothing queued
  // answers at once.
  const std::vector<int> fds = listenFds_;
  for (int fd : fds) AcceptFrom(fd);
}

void ControlServer::AcceptFrom(int listenFd) {
  // A bounded batch per round, so that a storm of dials does not starve the
  // agents already connected.
  for (int i = 0; i < 256 && !acceptPaused_; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (conns_.size() >= maxConnections_) {
        Refuse(fd, PeerText(sa),
               std::to_string(conns_.size()) + " connections already open, the most allowed");
      } else {
        Admit(fd, sa);
      }
      continue;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return;
    if (e == EINTR || e == ECONNABORTED) continue;
    if ((e == EMFILE || e == ENFILE) && reserveFd_ >= 0) {
      // Out of descriptors: the one held in reserve takes the connection
      // just long enough to learn its peer and close it.
      close(reserveFd_);
      len = sizeof sa;
      fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
      if (fd >= 0) Refuse(fd, PeerText(sa), strerror(e));
      reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) continue;
    }
    // The connection stays queued; try again a little later instead of
    // spinning on a listening socket that stays readable.
    log_->Add("control", std::string("cannot admit a connection: ") + strerror(e));
    acceptPaused_ = true;
    acceptResume_ = Clock::now() + std::chrono::milliseconds(100);
    for (int fd2 : listenFds_) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd2, nullptr);
    return;
  }
}

void ControlServer::Refuse(int fd, const std::string& peer, const std::string& why) {
  close(fd);
  log_->Add("control", "cannot admit a connection from " + peer + ": " + why);
}

void ControlServer::Admit(int fd, const sockaddr_storage& addr) {
  auto c = std::make_unique<Conn>();
  c->id = nextId_++;
  c->fd = fd;
  c->peer = PeerText(addr);
  c->addr = addr;
  epoll_event ev{EPOLLIN | EPOLLRDHUP, {.u64 = c->id}};
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Refuse(fd, c->peer, std::string("cannot watch it: ") + strerror(errno));
    return;
  }
  LimitDeadPeer(fd, config_.pingPeriodSeconds);
  conns_.emplace(c->id, std::move(c));
}

void ControlServer::Watch(Conn& c, bool wantWrite) {
  if (c.watchingWrite == wantWrite) return;
  c.watchingWrite = wantWrite;
  epoll_event ev{EPOLLIN | EPOLLRDHUP | (wantWrite ? EPOLLOUT : 0u), {.u64 = c.id}};
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
}

bool ControlServer::Queue(Conn& c, std::string_view bytes, size_t limit) {
  if (c.fd < 0) return false;
  if (c.unsent() + bytes.size() > limit) {
    Close(c, "connection of " + c.name() + " closed: it does not read what it is sent");
    return false;
  }
  if (c.unsent() == 0) {
    c.out.clear();
    c.outSent = 0;
    c.lastProgress = Clock::now();
  }
  c.out.append(bytes);
  Flush(c);
  return c.fd >= 0;
}

void ControlServer::Flush(Conn& c) {
  while (c.unsent() > 0) {
    ssize_t k = send(c.fd, c.out.data() + c.outSent, c.unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      c.outSent += static_cast<size_t>(k);
      c.lastProgress = Clock::now();
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch(c, true);
      return;
    }
    Close(c, k < 0 ? LostWhy(c, errno) : "");
    return;
  }
  // Sent whole: give the memory of a long send back.
  std::string().swap(c.out);
  c.outSent = 0;
  Watch(c, false);
  if (c.closing) Close(c, "");
}

void ControlServer::OnReadable(Conn& c) {
  char buf[16384];
  // A bounded number of reads per round, so that one busy sender cannot
  // hold the loop.
  for (int round = 0; round < 4 && c.fd >= 0; ++round) {
    ssize_t k = recv(c.fd, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (k <= 0) {
      Close(c, k < 0 ? LostWhy(c, errno) : "");
      return;
    }
    c.lastHeard = Clock::now();
    if (config_.silent || c.closing) continue;
    std::string_view data(buf, static_cast<size_t>(k));
    while (!data.empty() && c.fd >= 0 && !c.closing) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      // An endless line would grow without bound; a real agent never sends one.
      if (c.in.size() + part.size() > kMaxLine) {
        log_->Add("control", "line longer than 4096 bytes; connection closed");
        Close(c, "");
        return;
      }
      if (nl == std::string_view::npos) {
        c.in.append(part);
        break;
      }
      data.remove_prefix(nl + 1);
      if (c.in.empty()) {
        OnLine(c, part);
      } else {
        c.in.append(part);
        std::string line;
        line.swap(c.in);
        OnLine(c, line);
      }
    }
    if (c.in.empty()) std::string().swap(c.in);  // a long partial line's buffer
  }
}

void ControlServer::OnLine(Conn& c, std::string_view line) {
  ControlLine cl = ParseControlLine(line);
  const std::string shown = Escaped(line);
  log_->Add("control", (c.loggedIn ? c.machine : std::string("(login)")) + " < " + shown);
  if (c.loggedIn) {
    // "pong" and "Pong" only show the agent is alive, which lastHeard
    // already records; other lines are ignored.
    c.lastLine = shown;
    if (cl.kind == ControlKind::kPong) ++c.pongs;
    if (cl.kind == ControlKind::kPong && c.challenger != 0) {
      Conn* newcomer = FindId(c.challenger);
      c.challenger = 0;
      if (newcomer && newcomer->claimOf == c.id) {
        newcomer->claimOf = 0;
        RefuseLogin(*newcomer, "the name is held by " + c.peer + ", which answered a ping");
      }
    }
    if (cl.kind == ControlKind::kKeepAlive) ++c.keepAlives;
    return;
  }
  if (c.claimOf != 0) return;  // waiting for the holder of its name to answer
  if (cl.kind != ControlKind::kLogin || !credentials_->HasUser(cl.user)) {
    log_->Add("control", cl.kind == ControlKind::kLogin
                             ? "login of unknown user " + cl.user + " refused"
                             : std::string("first line is not a login; refused"));
    c.closing = true;
    Queue(c, "refused\n", kMaxQueued);
    return;
  }
  c.user = cl.user;
  c.machine = cl.machine;
  OnLogin(c);
}

// The login carries no secret, so a name is worth only what its holder
// proves: a newcomer takes it from a holder that no longer answers, and is
// refused while the holder does. Two agents with one name then settle with
// one of them in and the other refused, instead of pushing each other off.
void ControlServer::OnLogin(Conn& c) {
  if (!config_.agentNetworks.Allows(c.user, c.addr)) {
    RefuseLogin(c, "the address is outside the agent networks of " + c.user);
    return;
  }
  Conn* holder = Find(c.machine);
  if (!holder || holder == &c) {
    AcceptLogin(c);
    return;
  }
  if (holder->challenger != 0) {
    RefuseLogin(c, "another login of the name is waiting for " + holder->peer + " to answer");
    return;
  }
  log_->Add("control", "login user=" + c.user + " machine=" + c.machine + " from " + c.peer +
                           ": the name is held by " + holder->peer + "; pinging it");
  holder->challenger = c.id;
  c.claimOf = holder->id;
  c.claimDeadline = Clock::now() + config_.holderAnswerWait;
  // A ping behind bytes the holder has not taken would be answered late
  // or never: either way the holder has to answer in time.
  (void)Queue(*holder, "ping\n", kMaxQueued);
}

void ControlServer::SettleClaim(Conn& c, Clock::time_point now) {
  Conn* holder = FindId(c.claimOf);
  if (holder && holder->challenger == c.id && now < c.claimDeadline) return;
  c.claimOf = 0;
  if (holder && holder->challenger == c.id) {
    holder->challenger = 0;
    Close(*holder, "agent " + holder->machine + " at " + holder->peer +
                       " did not answer a ping within " +
                       std::to_string(config_.holderAnswerWait.count()) +
                       " ms; the name goes to the login from " + c.peer);
  }
  AcceptLogin(c);
}

void ControlServer::RefuseLogin(Conn& c, const std::string& why) {
  log_->Add("control", "login user=" + c.user + " machine=" + c.machine + " from " + c.peer +
                           " refused: " + why);
  // Kept only for names someone holds, so that a stranger's names cannot
  // grow the table.
  if (Find(c.machine)) {
    Refusals& r = refused_[c.machine];
    ++r.count;
    r.from = c.peer;
    r.why = why;
    r.when = Clock::now();
  }
  c.closing = true;
  Queue(c, "refused\n", kMaxQueued);
}

void ControlServer::AcceptLogin(Conn& c) {
  if (config_.pingFirst && !Queue(c, "ping\n", kMaxQueued)) return;
  const std::string reply = config_.loginReply ? *config_.loginReply : "ok";
  if (!reply.empty() && !Queue(c, reply + "\n", kMaxQueued)) return;
  c.loggedIn = true;
  c.since = Clock::now();
  if (config_.pingPeriodSeconds > 0) {
    c.nextPing = Clock::now() + std::chrono::seconds(config_.pingPeriodSeconds);
  }
  Conn*& slot = agents_[c.machine];
  Conn* old = slot;
  slot = &c;
  ++logins_[c.machine];
  // Only a holder that did not answer in time is still here; it is closed
  // before the name moves, so this is the last guard.
  if (old && old != &c) Close(*old, "");
  log_->Add("control", "login user=" + c.user + " machine=" + c.machine + " ok from " + c.peer);
  if (config_.events) config_.events->AgentLoggedIn(c.id, c.user, c.machine, c.peer);
  if (config_.startOnLogin) {
    log_->Add("control", "start sent to " + c.machine + " (start on login)");
    if (Queue(c, "start\n", kMaxQueued) && config_.events) config_.events->TestStartSent(c.id);
  }
}

void ControlServer::Close(Conn& c, const std::string& why) {
  if (c.fd < 0) return;
  if (!why.empty()) log_->Add("control", why);
  close(c.fd);  // also takes it out of the epoll set
  c.fd = -1;
  std::string().swap(c.out);
  std::string().swap(c.in);
  c.outSent = 0;
  closed_.push_back(c.id);
  if (Conn* holder = c.claimOf != 0 ? FindId(c.claimOf) : nullptr) {
    if (holder->challenger == c.id) holder->challenger = 0;
  }
  c.claimOf = 0;
  if (c.loggedIn) {
    auto it = agents_.find(c.machine);
    if (it != agents_.end() && it->second == &c) agents_.erase(it);
    log_->Add("control", "agent " + c.machine + " disconnected");
    if (config_.events) config_.events->AgentLeft(c.id);
  }
}

void ControlServer::Reap() {
  for (uint64_t id : closed_) conns_.erase(id);
  closed_.clear();
}

void ControlServer::Sweep() {
  const auto now = Clock::now();
  if (acceptPaused_ && now >= acceptResume_) {
    acceptPaused_ = false;
    for (int fd : listenFds_) {
      epoll_event le{EPOLLIN, {.u64 = kListenTag}};
      epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &le);
    }
  }
  for (auto& [id, p] : conns_) {
    Conn& c = *p;
    if (c.fd < 0) continue;
    if (c.unsent() > 0 && now - c.lastProgress >= kStallLimit) {
      Close(c, "connection of " + c.name() + " closed: it took no bytes for 10 s");
      continue;
    }
    if (c.closing) continue;
    if (c.claimOf != 0) {
      SettleClaim(c, now);
      continue;
    }
    if (config_.silent || !c.loggedIn) {
      auto deadline = config_.silent ? c.lastHeard + kSilenceLimit : c.since + kLoginWait;
      if (now >= deadline) Close(c, "connection of an agent closed: silent too long");
      continue;
    }
    if (now >= c.nextPing) {
      c.nextPing = now + std::chrono::seconds(config_.pingPeriodSeconds);
      // A ping behind bytes the agent has not taken tells nothing more;
      // the stall limit decides about such an agent.
      if (c.unsent() == 0 && !Queue(c, "ping\n", kMaxQueued)) continue;
    }
    if (now >= c.lastHeard + kSilenceLimit) {
      Close(c, "connection of " + c.machine + " closed: silent too long");
    }
  }
}

ControlServer::Conn* ControlServer::FindId(uint64_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() || it->second->fd < 0 ? nullptr : it->second.get();
}

ControlServer::Conn* ControlServer::Find(const std::string& machine) {
  auto it = agents_.find(machine);
  return it == agents_.end() || it->second->fd < 0 ? nullptr : it->second;
}

std::vector<AgentInfo> ControlServer::Agents() {
  std::vector<AgentInfo> out;
  (void)RunInLoop([&] {
    out.reserve(agents_.size());
    for (const auto& [machine, c] : agents_) {
      AgentInfo a;
      a.machine = machine;
      a.user = c->user;
      a.connectedSeconds = SecondsSince(c->since);
      a.lastHeardSeconds = SecondsSince(c->lastHeard);
      auto n = logins_.find(machine);
      a.logins = n == logins_.end() ? 0 : n->second;
      a.pongs = c->pongs;
      a.keepAlives = c->keepAlives;
      a.lastLine = c->lastLine;
      a.address = c->peer;
      if (auto r = refused_.find(machine); r != refused_.end()) {
        a.refusedLogins = r->second.count;
        a.lastRefusedFrom = r->second.from;
        a.lastRefusedSeconds = SecondsSince(r->second.when);
        a.lastRefusedWhy = r->second.why;
      }
      out.push_back(std::move(a));
    }
  });
  return out;
}

std::optional<ploz::Error> ControlServer::SetListening(bool on) {
  std::optional<ploz::Error> err;
  bool ran = RunInLoop([&] {
    if (!on) {
      if (!listenFds_.empty()) {
        CloseListeners();  // dials are refused from here on
        acceptPaused_ = false;
        log_->Add("control", "listening stopped on request");
      }
      return;
    }
    if (!listenFds_.empty()) return;
    if ((err = ListenAll(port_))) return;
    for (int fd : listenFds_) {
      epoll_event le{EPOLLIN, {.u64 = kListenTag}};
      epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &le);
    }
    log_->Add("control", "listening again on request");
  });
  if (!ran) return ploz::Error("the control server is stopping");
  return err;
}

std::optional<ploz::Error> ControlServer::StartTest(const std::string& machine) {
  std::optional<ploz::Error> err;
  bool ran = RunInLoop([&] {
    Conn* c = Find(machine);
    if (!c) {
      err = ploz::Error("no agent logged in as " + machine);
    } else if (!Queue(*c, "start\n", kMaxQueued)) {
      err = ploz::Error("cannot send to " + machine);
    } else {
      log_->Add("control", "start sent to " + machine);
      if (config_.events) config_.events->TestStartSent(c->id);
    }
  });
  if (!ran) return ploz::Error("the control server is stopping");
  return err;
}

std::optional<ploz::Error> ControlServer::SendRaw(const std::string& machine,
                                                  const std::string& bytes) {
  std::optional<ploz::Error> err;
  bool ran = RunInLoop([&] {
    Conn* c = Find(machine);
    if (!c) {
      err = ploz::Error("no agent logged in as " + machine);
    } else if (c->unsent() + bytes.size() > kMaxQueued) {
      // Refused, not closed: the operator asked for more than a connection
      // may hold, which says nothing about the agent.
      err = ploz::Error("cannot send to " + machine + ": " + std::to_string(c->unsent()) +
                        " bytes still unsent");
    } else if (!Queue(*c, bytes, kMaxQueued)) {
      err = ploz::Error("cannot send to " + machine);
    } else {
      log_->Add("control",
                std::to_string(bytes.size()) + " bytes sent to " + machine + " on request");
    }
  });
  if (!ran) return ploz::Error("the control server is stopping");
  return err;
}

std::optional<ploz::Error> ControlServer::Drop(const std::string& machine) {
  std::optional<ploz::Error> err;
  bool ran = RunInLoop([&] {
    Conn* c = Find(machine);
    if (!c) {
      err = ploz::Error("no agent logged in as " + machine);
      return;
    }
    Close(*c, "");
    log_->Add("control", "connection of " + machine + " dropped on request");
  });
  if (!ran) return ploz::Error("the control server is stopping");
  return err;
}

}  // namespace standin
