// What the fleet benchmarks share: many agents' control lines from one
// epoll loop, the stand-in's figures from /proc, and its admin command.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fleetbench {

// Kilobytes (or a count) of a "Name:   value" line of /proc/PID/status;
// -1 when there is none.
long ProcStatus(int pid, const char* name);

// Runs "STANDIN admin --state-dir DIR ARGS..."; its output goes to out.
// Returns the exit status (-1 when it did not run) and, in ms, how long
// the whole command took.
int RunAdmin(const std::string& standin, const std::string& stateDir,
             const std::vector<std::string>& args, double* ms, std::string* out);

// N agents' line connections to a control server: each logs in as
// "fleet-NUMBER" of the account demo, answers every "ping", and hands every
// other line it gets after the login to onLine, on the loop's thread.
class LineFleet {
 public:
  LineFleet(int count, int firstNumber, std::function<void(int agent, const std::string&)> onLine);
  ~LineFleet();
  LineFleet(const LineFleet&) = delete;
  LineFleet& operator=(const LineFleet&) = delete;

  // Dials agent i (0-based here) from source to 127.0.0.1:port, not
  // waiting for the connection; false when the dial failed at once.
  // noPortBind: let connect pick the source port, so that many agents can
  // share one address.
  bool Dial(int i, const sockaddr_in& source, int port, bool noPortBind);
  // Runs until Stop, on the caller's thread.
  void Loop();
  void Stop() { stop_ = true; }

  int loggedIn() const { return loggedIn_; }
  int closed() const { return closed_; }
  int pings() const { return pings_; }
  bool isLoggedIn(int i) const { return lines_[static_cast<size_t>(i)].loggedIn; }
  // When the last agent was let in, on the steady clock, in ns; 0 before.
  int64_t lastLoginNs() const { return lastLoginNs_; }

 private:
  struct Line {
    int fd = -1;
    bool connected = false;
    std::atomic<bool> loggedIn{false};
    std::string in;
    std::string out;
  };
  void Send(size_t i, const std::string& text);
  void OnLine(size_t i, const std::string& line);
  void Drop(size_t i);

  const int first_;
  const std::function<void(int, const std::string&)> onLine_;
  std::vector<Line> lines_;
  int epollFd_ = -1;
  std::atomic<int> loggedIn_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> pings_{0};
  std::atomic<int64_t> lastLoginNs_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace fleetbench
