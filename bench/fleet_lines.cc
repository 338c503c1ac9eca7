#include "fleet_lines.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace fleetbench {

long ProcStatus(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The name must include its colon: for "Threads:" the line "Threads:\t12" is read from just
    // after the tab and gives 12. A trailing " kB" ends the number.
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + strlen(name) + 1);
  }
  return -1;
}

int RunAdmin(const std::string& standin, const std::string& stateDir,
             const std::vector<std::string>& args, double* ms, std::string* out) {
  std::vector<std::string> argv = {standin, "admin", "--state-dir", stateDir};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, standin.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go before the read loop, which would otherwise never see end of
  // file.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return -1;
  }
  char buf[65536];
  // Reads to the end before waitpid, since a command with more output than the pipe holds would
  // block and never exit.
  for (ssize_t k; (k = read(pipeFds[0], buf, sizeof buf)) > 0;) out->append(buf, k);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LineFleet::LineFleet(int count, int firstNumber,
                     std::function<void(int, const std::string&)> onLine)
    : first_(firstNumber),
      onLine_(std::move(onLine)),
      lines_(static_cast<size_t>(count)),
      epollFd_(epoll_create1(EPOLL_CLOEXEC)) {}

// Loop must have returned by now, as it uses these descriptors.
LineFleet::~LineFleet() {
  for (Line& a : lines_) {
    if (a.fd >= 0) close(a.fd);
  }
  if (epollFd_ >= 0) close(epollFd_);
}

bool LineFleet::Dial(int i, const sockaddr_in& source, int port, bool noPortBind) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ++closed_;
    return false;
  }
  if (noPortBind) {
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  }
  bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    close(fd);
    ++closed_;
    return false;
  }
  // Stored before the socket is registered, because Loop skips events of a line whose fd is still
  // negative.
  lines_[static_cast<size_t>(i)].fd = fd;
  epoll_event ev{EPOLLOUT | EPOLLIN, {.u64 = static_cast<uint64_t>(i)}};
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  return true;
}

// Queues text behind what is still unsent and sends what the socket takes. If 3 bytes of "pong\n"
// go out, "g\n" stays and EPOLLOUT is requested, on which Loop calls again with empty text. With
// nothing left EPOLLOUT is dropped, or a writable socket would wake the loop constantly.
void LineFleet::Send(size_t i, const std::string& text) {
  Line& a = lines_[i];
  a.out += text;
  while (!a.out.empty()) {
    ssize_t k = send(a.fd, a.out.data(), a.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k <= 0) break;
    a.out.erase(0, static_cast<size_t>(k));
  }
  epoll_event ev{EPOLLIN | (a.out.empty() ? 0u : EPOLLOUT), {.u64 = i}};
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, a.fd, &ev);
}

void LineFleet::OnLine(size_t i, const std::string& line) {
  Line& a = lines_[i];
  if (line == "ok" && !a.loggedIn) {
    a.loggedIn = true;
    // Set before the count rises, so that whoever sees the full count also finds a login time.
    lastLoginNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
    ++loggedIn_;
  } else if (line == "ping") {
    ++pings_;
    Send(i, "pong\n");
  } else if (a.loggedIn) {
    // Passes the index within this fleet: with first_ 100, the agent named fleet-105 is reported
    // as 5.
    onLine_(static_cast<int>(i), line);
  }
}

void LineFleet::Drop(size_t i) {
  Line& a = lines_[i];
  close(a.fd);
  // Keeps the destructor from closing a number the system may have given out again.
  a.fd = -1;
  if (a.loggedIn) {
    a.loggedIn = false;
    --loggedIn_;
  }
  ++closed_;
}

void LineFleet::Loop() {
  std::vector<epoll_event> events(1024);
  char buf[4096];
  while (!stop_) {
    // The timeout lets an idle loop notice Stop within about 100 ms.
    int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      Line& a = lines_[i];
      if (a.fd < 0) continue;
      // The first such event means the connect has ended, and SO_ERROR tells whether it succeeded.
      if (!a.connected && (events[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          Drop(i);
          continue;
        }
        a.connected = true;
        Send(i, "login\tdemo\tfleet-" + std::to_string(first_ + static_cast<int>(i)) + "\n");
        continue;
      }
      if (events[e].events & EPOLLOUT) Send(i, "");
      // Errors and hang-ups go through recv too, whose result then leads to Drop.
      if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      ssize_t k = recv(a.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k <= 0) {
        Drop(i);
        continue;
      }
      a.in.append(buf, static_cast<size_t>(k));
      for (size_t nl; (nl = a.in.find('\n')) != std::string::npos;) {
        std::string line = a.in.substr(0, nl);
        a.in.erase(0, nl + 1);
        OnLine(i, line);
      }
      // Only an unfinished line is left here; past 4096 bytes it is discarded, which bounds the
      // memory per agent.
      if (a.in.size() > 4096) a.in.clear();
    }
  }
}

}  // namespace fleetbench
