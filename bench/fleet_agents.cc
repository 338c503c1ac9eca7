// The agent's side of the control protocol, many times over, for
// bench/fleet: holds N line connections to a stand-in's control server,
// logs each in, answers every "ping", and measures what the operator of a
// large fleet cares about: the time until all are logged in, the stand-in's
// memory and threads per agent, and how long "admin start" takes to reach
// one agent and "admin agents" to answer.
//
//   fleet_agents --port P --agents N --standin-pid PID --standin BIN
//                --state-dir DIR [--seconds LIMIT] [--sources K]
//                [--procs M] [--summary FILE]
//
// Connections come from K source addresses 127.0.1.1 ... (default: 8, or
// as many as keep each address within half of the kernel's ephemeral ports,
// since one address can hold only that many connections to one port). A
// process may hold only as many connections as its open-files limit, so
// the agents are shared among M processes (default: as few as that limit
// allows), each with one epoll loop. The run gives up after LIMIT seconds
// (default 120). --summary appends one tab-separated line of the figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "fleet_lines.h"

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors a process needs besides its agents' (its pipes, the
// allocator's, the stand-in's listeners and its store).
constexpr long kSpareFiles = 512;
// Dials not yet answered, over all processes: what the listening socket's
// queue takes before the next wave without overflowing into retransmitted
// SYNs.
constexpr int kWave = 500;

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The soft open-files limit of process pid, from /proc/PID/limits; -1 when
// unreadable, 0 for unlimited.
long OpenFilesLimit(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(strlen("Max open files")));
    std::string soft;
    fields >> soft;
    return soft == "unlimited" ? 0 : std::atol(soft.c_str());
  }
  return -1;
}

// How many ephemeral ports the kernel hands out per source address.
long EphemeralPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  long lo = 0, hi = 0;
  if (!(in >> lo >> hi) || hi < lo) return -1;
  return hi - lo + 1;
}

// --- One process's share of the fleet -------------------------------------

struct ShareConfig {
  int first = 0;
  int count = 0;
  int port = 0;
  int sources = 0;
  int wave = 0;
  int reportFd = -1;
  int stopFd = -1;
};

// A child's whole life: dial its agents, keep them, report to the parent
// until the parent closes the stop pipe. Reports "state LOGGED CLOSED
// DIALFAILS PINGS LASTLOGIN_NS" when something changed and "start AGENT NS"
// when an agent got its "start".
int RunShare(const ShareConfig& c) {
  // A pipe write of at most PIPE_BUF bytes is not split, so the loop's and
  // the dialer's lines never interleave.
  auto report = [&c](const std::string& line) {
    (void)!write(c.reportFd, line.data(), line.size());
  };
  fleetbench::LineFleet lines(c.count, c.first, [&](int i, const std::string& line) {
    if (line == "start") {
      report("start " + std::to_string(c.first + i) + " " + std::to_string(Ns(Clock::now())) +
             "\n");
    }
  });
  std::thread loop([&] { lines.Loop(); });

  std::string lastState;
  int dialFailures = 0;
  auto reportState = [&] {
    std::string state = "state " + std::to_string(lines.loggedIn()) + " " +
                        std::to_string(lines.closed()) + " " + std::to_string(dialFailures) + " " +
                        std::to_string(lines.pings()) + " " + std::to_string(lines.lastLoginNs()) +
                        "\n";
    if (state != lastState) report(state);
    lastState = state;
  };
  auto stopAsked = [&](int waitMs) {
    pollfd p{c.stopFd, POLLIN, 0};
    return poll(&p, 1, waitMs) > 0;
  };

  for (int i = 0; i < c.count && !stopAsked(0); ++i) {
    while (i - lines.loggedIn() - lines.closed() >= c.wave) {
      if (stopAsked(1)) break;
      reportState();
    }
    sockaddr_in src{};
    src.sin_family = AF_INET;
    const uint32_t n = static_cast<uint32_t>(c.first + i);
    src.sin_addr.s_addr = htonl(0x7f000101u + n % static_cast<uint32_t>(c.sources));  // 127.0.1.x
    if (!lines.Dial(i, src, c.port, true)) ++dialFailures;
  }
  while (!stopAsked(20)) reportState();
  lines.Stop();
  loop.join();
  return 0;
}

// --- The parent: starts the shares, adds up their reports, measures ----------

struct Child {
  pid_t pid = -1;
  int reportFd = -1;  // read end
  int stopFd = -1;    // write end; closing it ends the child
  std::string partial;
};

struct Totals {
  ploz::Mutex mu;
  struct State {
    int loggedIn = 0, closed = 0, dialFailures = 0, pings = 0;
    int64_t lastLoginNs = 0;
  };
  std::vector<State> perChild GUARDED_BY(mu);
  std::map<int, int64_t> startSeenNs GUARDED_BY(mu);  // agent -> when its "start" came

  State Sum() {
    ploz::MutexLock lock(mu);
    State t;
    for (const State& s : perChild) {
      t.loggedIn += s.loggedIn;
      t.closed += s.closed;
      t.dialFailures += s.dialFailures;
      t.pings += s.pings;
      t.lastLoginNs = std::max(t.lastLoginNs, s.lastLoginNs);
    }
    return t;
  }
};

void ReadReports(std::vector<Child>& children, Totals& totals, const std::atomic<bool>& stop) {
  std::vector<pollfd> fds;
  for (const Child& c : children) fds.push_back({c.reportFd, POLLIN, 0});
  char buf[65536];
  while (!stop) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[k].fd = -1;  // the child is gone; poll skips it
        continue;
      }
      Child& c = children[k];
      c.partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = c.partial.find('\n')) != std::string::npos;) {
        std::istringstream line(c.partial.substr(0, nl));
        c.partial.erase(0, nl + 1);
        std::string kind;
        line >> kind;
        ploz::MutexLock lock(totals.mu);
        if (kind == "state") {
          Totals::State& s = totals.perChild[k];
          line >> s.loggedIn >> s.closed >> s.dialFailures >> s.pings >> s.lastLoginNs;
        } else if (kind == "start") {
          int agent = 0;
          int64_t ns = 0;
          if (line >> agent >> ns) totals.startSeenNs[agent] = ns;
        }
      }
    }
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: fleet_agents --port P --agents N --standin-pid PID --standin BIN "
               "--state-dir DIR [--seconds LIMIT] [--sources K] [--procs M] [--summary FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, agents = 0, standinPid = 0, seconds = 120, sources = 0, procs = 0;
  std::string standin, stateDir, summary;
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
    else if (k == "--procs")
      procs = std::atoi(v.c_str());
    else if (k == "--standin")
      standin = v;
    else if (k == "--state-dir")
      stateDir = v;
    else if (k == "--summary")
      summary = v;
    else
      return Usage();
  }
  if (port <= 0 || agents <= 0 || standinPid <= 0 || standin.empty() || stateDir.empty() ||
      seconds <= 0 || sources < 0 || sources > 250 || procs < 0 || procs > 256) {
    return Usage();
  }

  // What bounds a fleet on one machine, checked before the first dial so
  // that a short limit is named instead of showing up as refused logins.
  const long ports = EphemeralPorts();
  if (ports <= 0) {
    std::fprintf(stderr, "fleet_agents: cannot read /proc/sys/net/ipv4/ip_local_port_range\n");
    return 1;
  }
  if (sources == 0) {
    sources = static_cast<int>(std::max<long>(8, (agents + ports / 2 - 1) / (ports / 2)));
  }
  if (sources > 250 || static_cast<long>(sources) * ports < agents) {
    std::fprintf(stderr,
                 "fleet_agents: %d agents do not fit %d source addresses of %ld ephemeral ports "
                 "each (net.ipv4.ip_local_port_range); give more --sources (at most 250)\n",
                 agents, sources, ports);
    return 1;
  }
  const long standinFiles = OpenFilesLimit(standinPid);
  if (standinFiles < 0) {
    std::fprintf(stderr, "fleet_agents: cannot read /proc/%d/limits\n", standinPid);
    return 1;
  }
  if (standinFiles != 0 && standinFiles < agents + kSpareFiles) {
    std::fprintf(stderr,
                 "fleet_agents: the stand-in (pid %d) may open %ld files and needs one per "
                 "agent: %d agents need an open-files limit of at least %ld. Raise the hard "
                 "limit (ulimit -Hn; LimitNOFILE= of a unit; nofile in limits.conf; it takes "
                 "CAP_SYS_RESOURCE) or run at most %ld agents.\n",
                 standinPid, standinFiles, agents, agents + kSpareFiles,
                 std::max<long>(0, standinFiles - kSpareFiles));
    return 1;
  }
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  const long perProcess =
      r.rlim_cur == RLIM_INFINITY ? agents : static_cast<long>(r.rlim_cur) - kSpareFiles;
  if (perProcess <= 0) {
    std::fprintf(stderr, "fleet_agents: the open-files limit (%lu) leaves no room for agents\n",
                 static_cast<unsigned long>(r.rlim_cur));
    return 1;
  }
  if (procs == 0) procs = static_cast<int>((agents + perProcess - 1) / perProcess);
  if (procs > 256 || (agents + procs - 1) / procs > perProcess) {
    std::fprintf(stderr,
                 "fleet_agents: %d agents in %d processes exceed %ld open files per process "
                 "(ulimit -n)\n",
                 agents, procs, perProcess);
    return 1;
  }
  std::printf("fleet_agents: %d agents from %d source addresses in %d process%s\n", agents, sources,
              procs, procs == 1 ? "" : "es");
  std::fflush(stdout);

  const long rssBefore = fleetbench::ProcStatus(standinPid, "VmRSS:");
  const long threadsBefore = fleetbench::ProcStatus(standinPid, "Threads:");

  // The children are forked before this process starts a thread.
  std::vector<Child> children(static_cast<size_t>(procs));
  const auto t0 = Clock::now();
  for (int k = 0; k < procs; ++k) {
    int report[2], stop[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
      std::perror("fleet_agents: pipe");
      return 1;
    }
    ShareConfig c;
    c.first = static_cast<int>(static_cast<long>(agents) * k / procs);
    c.count = static_cast<int>(static_cast<long>(agents) * (k + 1) / procs) - c.first;
    c.port = port;
    c.sources = sources;
    c.wave = std::max(1, kWave / procs);
    c.reportFd = report[1];
    c.stopFd = stop[0];
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fleet_agents: fork");
      return 1;
    }
    if (pid == 0) {
      for (int j = 0; j < k; ++j) {
        close(children[j].reportFd);
        close(children[j].stopFd);
      }
      close(report[0]);
      close(stop[1]);
      _exit(RunShare(c));
    }
    close(report[1]);
    close(stop[0]);
    children[k] = {pid, report[0], stop[1], ""};
  }

  Totals totals;
  {
    ploz::MutexLock lock(totals.mu);
    totals.perChild.resize(children.size());
  }
  std::atomic<bool> stopReading{false};
  std::thread reader([&] { ReadReports(children, totals, stopReading); });
  auto finish = [&](int status) {
    for (Child& c : children) close(c.stopFd);
    for (Child& c : children) waitpid(c.pid, nullptr, 0);
    stopReading = true;
    reader.join();
    for (Child& c : children) close(c.reportFd);
    return status;
  };

  const auto deadline = t0 + std::chrono::seconds(seconds);
  Totals::State sum = totals.Sum();
  while (sum.loggedIn < agents && sum.loggedIn + sum.closed < agents && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sum = totals.Sum();
  }
  const int logged = sum.loggedIn;
  const double loginMs =
      sum.lastLoginNs > 0 ? static_cast<double>(sum.lastLoginNs - Ns(t0)) / 1e6 : 0;
  std::printf("agents logged in: %d of %d (%d closed, %d dials failed) in %.0f ms\n", logged,
              agents, sum.closed, sum.dialFailures, loginMs);

  // Let the allocator and the kernel settle before reading memory.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rssAfter = fleetbench::ProcStatus(standinPid, "VmRSS:");
  const long threadsAfter = fleetbench::ProcStatus(standinPid, "Threads:");
  const double perAgent = logged > 0 ? double(rssAfter - rssBefore) / logged : 0.0;
  std::printf("stand-in RSS: %ld kB before, %ld kB with the fleet: %.2f kB per agent\n", rssBefore,
              rssAfter, perAgent);
  std::printf("stand-in threads: %ld before, %ld with the fleet\n", threadsBefore, threadsAfter);

  std::vector<double> agentsMs;
  size_t listed = 0;
  for (int k = 0; k < 5; ++k) {
    double ms = 0;
    std::string out;
    int status = fleetbench::RunAdmin(standin, stateDir, {"agents"}, &ms, &out);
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

  // Five agents spread over the fleet, each of another source address:
  // the service holds a start back while another agent of the account has
  // an unclaimed one from the same address, since a test is told by
  // account and address alone, and these agents never claim theirs.
  std::vector<double> reachMs;
  for (int k = 0; k < 5 && logged > 0; ++k) {
    const long spread = (static_cast<long>(k) * 7919 + agents / 2) % agents;
    const int i = static_cast<int>((spread - spread % sources + k % sources) % agents);
    const auto sent = Clock::now();
    double cmdMs = 0;
    std::string out;
    int status = fleetbench::RunAdmin(standin, stateDir, {"start", "fleet-" + std::to_string(i)},
                                      &cmdMs, &out);
    int64_t seen = 0;
    for (int w = 0; w < 2000 && seen == 0; ++w) {
      {
        ploz::MutexLock lock(totals.mu);
        auto it = totals.startSeenNs.find(i);
        if (it != totals.startSeenNs.end()) seen = it->second;
      }
      if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status != 0 || seen == 0) {
      std::printf("admin start fleet-%d: not seen (status %d: %s)\n", i, status, out.c_str());
      continue;
    }
    reachMs.push_back(static_cast<double>(seen - Ns(sent)) / 1e6);
  }
  std::sort(reachMs.begin(), reachMs.end());
  if (!reachMs.empty()) {
    std::printf("admin start reaches the agent: %.0f ms median, %.0f ms worst of %zu\n",
                reachMs[reachMs.size() / 2], reachMs.back(), reachMs.size());
  }
  std::printf("pings answered: %d\n", totals.Sum().pings);

  if (!summary.empty()) {
    std::ofstream out(summary, std::ios::app);
    out << agents << '\t' << logged << '\t' << static_cast<long>(loginMs) << '\t' << rssBefore
        << '\t' << rssAfter << '\t' << threadsAfter << '\t' << sources << '\t' << procs << '\n';
  }
  return finish(logged == agents ? 0 : 1);
}
