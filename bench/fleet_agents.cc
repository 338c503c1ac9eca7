// The agent's side of the control protocol, many times over, for
// bench/fleet: holds N line connections to a stand-in's control server from
// one epoll loop, logs each in, answers every "ping", and measures what the
// operator of a large fleet cares about: the time until all are logged in,
// the stand-in's memory and threads per agent, and how long "admin start"
// takes to reach one agent and "admin agents" to answer.
//
//   fleet_agents --port P --agents N --standin-pid PID --standin BIN
//                --state-dir DIR [--seconds LIMIT] [--sources K]
//
// Connections come from K source addresses 127.0.1.1 ... (default 4), so
// that loopback's ephemeral ports do not run short. Bounded: at most 60,000
// agents, and the run gives up after LIMIT seconds (default 120).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Agent {
  int fd = -1;
  bool connected = false;
  bool loggedIn = false;
  std::string in;
  std::string out;
};

struct Fleet {
  std::vector<Agent> agents;
  int epollFd = -1;
  std::atomic<int> loggedIn{0};
  std::atomic<int> closed{0};
  std::atomic<int> pings{0};
  std::atomic<bool> stop{false};
  ploz::Mutex mu;
  std::vector<Clock::time_point> startSeen GUARDED_BY(mu);  // per agent; zero until "start" came
  Clock::time_point lastLogin GUARDED_BY(mu);
};

// Kilobytes of a "Name:   value kB" line of /proc/PID/status.
long StatusValue(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + strlen(name) + 1);
  }
  return -1;
}

void Send(Fleet& f, size_t i, const std::string& text) {
  Agent& a = f.agents[i];
  a.out += text;
  while (!a.out.empty()) {
    ssize_t k = send(a.fd, a.out.data(), a.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k <= 0) break;
    a.out.erase(0, static_cast<size_t>(k));
  }
  epoll_event ev{EPOLLIN | (a.out.empty() ? 0u : EPOLLOUT), {.u64 = i}};
  epoll_ctl(f.epollFd, EPOLL_CTL_MOD, a.fd, &ev);
}

void OnLine(Fleet& f, size_t i, const std::string& line) {
  Agent& a = f.agents[i];
  if (line == "ok" && !a.loggedIn) {
    ploz::MutexLock lock(f.mu);
    a.loggedIn = true;
    ++f.loggedIn;
    f.lastLogin = Clock::now();
  } else if (line == "ping") {
    ++f.pings;
    Send(f, i, "pong\n");
  } else if (line == "start") {
    ploz::MutexLock lock(f.mu);
    f.startSeen[i] = Clock::now();
  }
}

void Loop(Fleet& f) {
  std::vector<epoll_event> events(1024);
  char buf[4096];
  while (!f.stop) {
    int n = epoll_wait(f.epollFd, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < n; ++e) {
      size_t i = events[e].data.u64;
      Agent& a = f.agents[i];
      if (a.fd < 0) continue;
      if (!a.connected && (events[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          close(a.fd);
          a.fd = -1;
          ++f.closed;
          continue;
        }
        a.connected = true;
        Send(f, i, "login\tdemo\tfleet-" + std::to_string(i) + "\n");
        continue;
      }
      if (events[e].events & EPOLLOUT) Send(f, i, "");
      if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      ssize_t k = recv(a.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k <= 0) {
        close(a.fd);
        a.fd = -1;
        if (a.loggedIn) {
          ploz::MutexLock lock(f.mu);
          a.loggedIn = false;
          --f.loggedIn;
        }
        ++f.closed;
        continue;
      }
      a.in.append(buf, static_cast<size_t>(k));
      for (size_t nl; (nl = a.in.find('\n')) != std::string::npos;) {
        std::string line = a.in.substr(0, nl);
        a.in.erase(0, nl + 1);
        OnLine(f, i, line);
      }
      if (a.in.size() > 4096) a.in.clear();
    }
  }
}

// Runs the stand-in's admin command; returns its exit status and how long it took.
int Admin(const std::string& standin, const std::string& stateDir,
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
  auto t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, standin.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return -1;
  }
  char buf[65536];
  for (ssize_t k; (k = read(pipeFds[0], buf, sizeof buf)) > 0;) out->append(buf, k);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *ms = Ms(Clock::now() - t0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, agents = 0, standinPid = 0, seconds = 120, sources = 4;
  std::string standin, stateDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      port = std::atoi(v.c_str());
    else if (k == "--agents")
      agents = std::atoi(v.c_str());
    else if (k == "--standin-pid")
      standinPid = std::atoi(v.c_str());
    else if (k == "--seconds")
      seconds = std::atoi(v.c_str());
    else if (k == "--sources")
      sources = std::atoi(v.c_str());
    else if (k == "--standin")
      standin = v;
    else if (k == "--state-dir")
      stateDir = v;
  }
  if (port <= 0 || agents <= 0 || agents > 60000 || standinPid <= 0 || standin.empty() ||
      stateDir.empty() || seconds <= 0 || sources < 1 || sources > 250) {
    std::fprintf(stderr,
                 "usage: fleet_agents --port P --agents N (1-60000) --standin-pid PID "
                 "--standin BIN --state-dir DIR [--seconds LIMIT] [--sources K]\n");
    return 2;
  }
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < static_cast<rlim_t>(agents) + 64) {
    std::fprintf(stderr, "fleet_agents: the open-files limit (%lu) is below %d agents\n",
                 static_cast<unsigned long>(r.rlim_cur), agents);
    return 1;
  }

  const long rssBefore = StatusValue(standinPid, "VmRSS:");
  const long threadsBefore = StatusValue(standinPid, "Threads:");

  Fleet f;
  f.agents.resize(agents);
  f.startSeen.resize(agents);
  f.epollFd = epoll_create1(EPOLL_CLOEXEC);
  std::thread loop([&] { Loop(f); });

  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::seconds(seconds);
  int dialFailures = 0;
  for (int i = 0; i < agents; ++i) {
    // Dial in waves of 500 that the server may take before the next one,
    // as a fleet coming up together would, without letting the kernel's
    // queue of the listening socket overflow into retransmitted SYNs.
    while (i - f.loggedIn - f.closed >= 500 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000101u + static_cast<uint32_t>(i % sources));  // 127.0.1.x
    bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    if (rc != 0 && errno != EINPROGRESS) {
      ++dialFailures;
      ++f.closed;
      close(fd);
      continue;
    }
    f.agents[i].fd = fd;
    epoll_event ev{EPOLLOUT | EPOLLIN, {.u64 = static_cast<uint64_t>(i)}};
    epoll_ctl(f.epollFd, EPOLL_CTL_ADD, fd, &ev);
  }
  while (f.loggedIn < agents && f.loggedIn + f.closed < agents && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int logged = f.loggedIn;
  double loginMs;
  {
    ploz::MutexLock lock(f.mu);
    loginMs = Ms(f.lastLogin - t0);
  }
  std::printf("agents logged in: %d of %d (%d closed, %d dials failed) in %.0f ms\n", logged,
              agents, f.closed.load(), dialFailures, loginMs);

  // Let the allocator and the kernel settle before reading memory.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rssAfter = StatusValue(standinPid, "VmRSS:");
  const long threadsAfter = StatusValue(standinPid, "Threads:");
  std::printf("stand-in RSS: %ld kB before, %ld kB with the fleet: %.2f kB per agent\n", rssBefore,
              rssAfter, logged > 0 ? double(rssAfter - rssBefore) / logged : 0.0);
  std::printf("stand-in threads: %ld before, %ld with the fleet\n", threadsBefore, threadsAfter);

  std::vector<double> agentsMs;
  size_t listed = 0;
  for (int k = 0; k < 5; ++k) {
    double ms = 0;
    std::string out;
    int status = Admin(standin, stateDir, {"agents"}, &ms, &out);
    if (status != 0) {
      std::printf("admin agents failed (%d)\n", status);
      continue;
    }
    agentsMs.push_back(ms);
    listed = 0;
    for (size_t p = 0; (p = out.find("\"machine\":", p)) != std::string::npos; ++p) ++listed;
  }
  std::sort(agentsMs.begin(), agentsMs.end());
  if (!agentsMs.empty()) {
    std::printf("admin agents: %zu listed; %.0f ms median, %.0f ms worst of %zu (whole command)\n",
                listed, agentsMs[agentsMs.size() / 2], agentsMs.back(), agentsMs.size());
  }

  // Five agents spread over those logged in (all of them, or the first
  // ones a capped server took).
  std::vector<int> in;
  {
    ploz::MutexLock lock(f.mu);
    for (int i = 0; i < agents; ++i) {
      if (f.agents[i].loggedIn) in.push_back(i);
    }
  }
  std::vector<double> reachMs;
  for (size_t k = 0; k < 5 && !in.empty(); ++k) {
    const int i = in[(k * 7919 + in.size() / 2) % in.size()];
    const auto sent = Clock::now();
    double cmdMs = 0;
    std::string out;
    int status = Admin(standin, stateDir, {"start", "fleet-" + std::to_string(i)}, &cmdMs, &out);
    Clock::time_point seen{};
    for (int w = 0; w < 2000 && seen == Clock::time_point{}; ++w) {
      {
        ploz::MutexLock lock(f.mu);
        seen = f.startSeen[i];
      }
      if (seen == Clock::time_point{}) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status != 0 || seen == Clock::time_point{}) {
      std::printf("admin start fleet-%d: not seen (status %d)\n", i, status);
      continue;
    }
    reachMs.push_back(Ms(seen - sent));
  }
  std::sort(reachMs.begin(), reachMs.end());
  if (!reachMs.empty()) {
    std::printf("admin start reaches the agent: %.0f ms median, %.0f ms worst of %zu\n",
                reachMs[reachMs.size() / 2], reachMs.back(), reachMs.size());
  }
  std::printf("pings answered: %d\n", f.pings.load());

  f.stop = true;
  loop.join();
  for (Agent& a : f.agents) {
    if (a.fd >= 0) close(a.fd);
  }
  return logged == agents ? 0 : 1;
}
