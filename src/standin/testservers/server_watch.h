// Which test servers of other hosts answer: the service lists only those.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace standin {

struct WatchConfig {
  std::vector<std::string> addresses;  // test-server addresses on other hosts
  int port = 80;
  std::chrono::milliseconds period{10000};   // between two probes of one address
  std::chrono::milliseconds timeout{30000};  // silence that takes an address out
};

// Probes GET /front/0k on every address, each on a thread of its own. Any
// response head counts as an answer, as it does to a client's probe.
class ServerWatch {
 public:
  // note gets one line whenever an address leaves or rejoins the list.
  ServerWatch(WatchConfig config, std::function<void(const std::string&)> note);
  ~ServerWatch();
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;

  // Probes every address once, all at once, and returns when each has
  // answered or given up; then keeps probing them in the background.
  void Start();
  void Stop();
  // Whether address answered within the last timeout.
  bool Live(const std::string& address) const;

 private:
  using Clock = std::chrono::steady_clock;
  // One probe: whether a response head arrived within the wait. False
  // at once when the watch is stopping.
  bool Probe(const std::string& address, std::chrono::milliseconds wait) const;
  void Record(const std::string& address, bool answered);
  void Watch(const std::string& address);

  const WatchConfig config_;
  const std::function<void(const std::string&)> note_;
  int stopRead_ = -1, stopWrite_ = -1;  // a pipe closed to wake every wait at once
  std::vector<std::thread> threads_;
  mutable ploz::Mutex mu_;
  std::map<std::string, Clock::time_point> lastAnswer_ GUARDED_BY(mu_);
  std::map<std::string, bool> listed_ GUARDED_BY(mu_);  // as last noted
};

}  // namespace standin
