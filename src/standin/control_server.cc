#include "standin/control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "standin/control_line.h"
#include "standin/net.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxConnections = 256;
constexpr auto kLoginWait = std::chrono::seconds(30);
constexpr auto kSilenceLimit = std::chrono::minutes(15);

// An agent's bytes as the log and the admin interface show them: control
// bytes and bytes above 0x7e as \xNN, cut after 200 bytes.
std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes.substr(0, 200)) {
    if (c < 0x20 || c > 0x7e || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > 200) out += "...";
  return out;
}

int64_t SecondsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
}

}  // namespace

// One connection. Whoever holds it may write to fd: the socket is closed only
// when the last holder lets go, so its number cannot be reused meanwhile.
struct ControlServer::Agent {
  explicit Agent(int f) : fd(f) {}
  ~Agent() { close(fd); }
  const int fd;
  std::string user;  // set before the agent is listed, then only read
  std::string machine;
  Clock::time_point since = Clock::now();
  std::atomic<Clock::rep> lastHeard{Clock::now().time_since_epoch().count()};
  std::mutex writeMu;
  // Counts of the live connection, under the server's lock.
  int64_t pongs = 0;
  int64_t keepAlives = 0;
  std::string lastLine;

  Clock::time_point heard() const { return Clock::time_point(Clock::duration(lastHeard.load())); }
  void Heard() { lastHeard = Clock::now().time_since_epoch().count(); }
};

ControlServer::ControlServer(ControlConfig config, Credentials* credentials, RequestLog* log)
    : config_(config), credentials_(credentials), log_(log) {}

ControlServer::~ControlServer() {
  Stop();
}

std::optional<ploz::Error> ControlServer::Start(int port) {
  if (std::optional<ploz::Error> err = ListenTcp(config_.listenAddress, port, 0, &listenFd_)) {
    listenFd_ = -1;
    return err;
  }
  port_ = BoundPort(listenFd_);
  acceptor_ = std::thread(&ControlServer::AcceptLoop, this);
  return std::nullopt;
}

void ControlServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
    cv_.notify_all();
  }
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return open_.empty(); });
}

void ControlServer::AcceptLoop() {
  for (;;) {
    int listenFd;
    {
      // While paused the listening socket is closed, so that dials are
      // refused; SetListening opens it again.
      std::unique_lock<std::mutex> lock(mu_);
      if (paused_ && listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        cv_.notify_all();
      }
      cv_.wait(lock, [&] { return stopping_ || !paused_; });
      if (stopping_) return;
      listenFd = listenFd_;
    }
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (paused_) {
      if (fd >= 0) close(fd);
      continue;
    }
    if (fd < 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    if (open_.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    open_.insert(fd);
    auto agent = std::make_shared<Agent>(fd);
    std::thread([this, agent]() mutable {
      Serve(agent);
      std::lock_guard<std::mutex> l(mu_);
      open_.erase(agent->fd);
      agent.reset();
      cv_.notify_all();
    }).detach();
  }
}

bool ControlServer::Send(Agent& a, const char* line) {
  std::lock_guard<std::mutex> lock(a.writeMu);
  return SendAll(a.fd, line, strlen(line));
}

void ControlServer::Serve(const std::shared_ptr<Agent>& agent) {
  const int fd = agent->fd;
  SetTimeouts(fd, 0, 10);
  const auto period = std::chrono::seconds(config_.pingPeriodSeconds);
  auto nextPing = Clock::time_point::max();
  bool loggedIn = false;
  std::string line;
  char buf[4096];

  for (;;) {
    auto now = Clock::now();
    auto deadline =
        loggedIn ? std::min(nextPing, agent->heard() + kSilenceLimit) : agent->since + kLoginWait;
    if (config_.silent) deadline = agent->heard() + kSilenceLimit;
    if (loggedIn && config_.pingPeriodSeconds == 0) deadline = agent->heard() + kSilenceLimit;
    if (now >= deadline) {
      if (loggedIn && !config_.silent && config_.pingPeriodSeconds > 0 && now >= nextPing) {
        if (!Send(*agent, "ping\n")) break;
        nextPing = now + period;
        continue;
      }
      log_->Add("control", "connection of " + (loggedIn ? agent->machine : "an agent") +
                               " closed: silent too long");
      break;
    }
    pollfd p{fd, POLLIN, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(wait + 1, 60000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) break;
    agent->Heard();
    if (config_.silent) continue;

    bool close = false;
    for (ssize_t i = 0; i < k && !close; ++i) {
      if (buf[i] != '\n') {
        // An endless line would grow without bound; a real agent never sends one.
        if (line.size() >= kMaxLine) {
          log_->Add("control", "line longer than 4096 bytes; connection closed");
          close = true;
        }
        line.push_back(buf[i]);
        continue;
      }
      ControlLine cl = ParseControlLine(line);
      const std::string shown = Escaped(line);
      line.clear();
      log_->Add("control", (loggedIn ? agent->machine : std::string("(login)")) + " < " + shown);
      if (loggedIn) {
        std::lock_guard<std::mutex> lock(mu_);
        agent->lastLine = shown;
        if (cl.kind == ControlKind::kPong) ++agent->pongs;
        if (cl.kind == ControlKind::kKeepAlive) ++agent->keepAlives;
      }
      if (!loggedIn) {
        if (cl.kind != ControlKind::kLogin || !credentials_->HasUser(cl.user)) {
          log_->Add("control", cl.kind == ControlKind::kLogin
                                   ? "login of unknown user " + cl.user + " refused"
                                   : std::string("first line is not a login; refused"));
          Send(*agent, "refused\n");
          close = true;
          continue;
        }
        agent->user = cl.user;
        agent->machine = cl.machine;
        agent->since = Clock::now();
        if (config_.pingFirst && !Send(*agent, "ping\n")) {
          close = true;
          continue;
        }
        const std::string reply = config_.loginReply ? *config_.loginReply : "ok";
        if (!reply.empty() && !Send(*agent, (reply + "\n").c_str())) {
          close = true;
          continue;
        }
        loggedIn = true;
        nextPing = Clock::now() + period;
        std::shared_ptr<Agent> old;
        {
          std::lock_guard<std::mutex> lock(mu_);
          auto& slot = agents_[cl.machine];
          old = slot;
          slot = agent;
          ++logins_[cl.machine];
        }
        // A machine that logs in again replaces its stale connection.
        if (old) shutdown(old->fd, SHUT_RDWR);
        old.reset();
        log_->Add("control", "login user=" + cl.user + " machine=" + cl.machine + " ok");
        if (config_.startOnLogin) {
          log_->Add("control", "start sent to " + cl.machine + " (start on login)");
          if (!Send(*agent, "start\n")) close = true;
        }
      }
      // After the login: "pong" and "Pong" only show the agent is alive,
      // which lastHeard already records; other lines are ignored.
    }
    if (close) break;
  }
  if (loggedIn) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = agents_.find(agent->machine);
    if (it != agents_.end() && it->second == agent) agents_.erase(it);
  }
  if (loggedIn) log_->Add("control", "agent " + agent->machine + " disconnected");
}

std::vector<AgentInfo> ControlServer::Agents() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AgentInfo> out;
  for (const auto& [machine, a] : agents_) {
    auto n = logins_.find(machine);
    out.push_back({machine, a->user, SecondsSince(a->since), SecondsSince(a->heard()),
                   n == logins_.end() ? 0 : n->second, a->pongs, a->keepAlives, a->lastLine});
  }
  return out;
}

std::optional<ploz::Error> ControlServer::SetListening(bool on) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return ploz::Error("the control server is stopping");
  if (!on) {
    if (!paused_) {
      paused_ = true;
      shutdown(listenFd_, SHUT_RDWR);  // wakes accept(); the acceptor closes it
      cv_.wait(lock, [&] { return listenFd_ < 0 || stopping_; });
      log_->Add("control", "listening stopped on request");
    }
    return std::nullopt;
  }
  if (!paused_) return std::nullopt;
  int fd = -1;
  if (std::optional<ploz::Error> err = ListenTcp(config_.listenAddress, port_, 0, &fd)) return err;
  listenFd_ = fd;
  paused_ = false;
  cv_.notify_all();
  log_->Add("control", "listening again on request");
  return std::nullopt;
}

std::shared_ptr<ControlServer::Agent> ControlServer::Find(const std::string& machine) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = agents_.find(machine);
  return it == agents_.end() ? nullptr : it->second;
}

std::optional<ploz::Error> ControlServer::StartTest(const std::string& machine) {
  std::shared_ptr<Agent> a = Find(machine);
  if (!a) return ploz::Error("no agent logged in as " + machine);
  if (!Send(*a, "start\n")) return ploz::Error("cannot send to " + machine);
  log_->Add("control", "start sent to " + machine);
  return std::nullopt;
}

std::optional<ploz::Error> ControlServer::SendRaw(const std::string& machine,
                                                  const std::string& bytes) {
  std::shared_ptr<Agent> a = Find(machine);
  if (!a) return ploz::Error("no agent logged in as " + machine);
  {
    std::lock_guard<std::mutex> lock(a->writeMu);
    if (!SendAll(a->fd, bytes.data(), bytes.size())) {
      return ploz::Error("cannot send to " + machine);
    }
  }
  log_->Add("control", std::to_string(bytes.size()) + " bytes sent to " + machine + " on request");
  return std::nullopt;
}

std::optional<ploz::Error> ControlServer::Drop(const std::string& machine) {
  std::shared_ptr<Agent> a = Find(machine);
  if (!a) return ploz::Error("no agent logged in as " + machine);
  // The serving task sees the end of its stream and cleans up.
  shutdown(a->fd, SHUT_RDWR);
  log_->Add("control", "connection of " + machine + " dropped on request");
  return std::nullopt;
}

}  // namespace standin
