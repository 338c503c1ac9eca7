// The control server that daemon-mode agents keep a line connection to.
//
// Every connection is served by one event loop on one thread: an agent costs
// a few hundred bytes of state (its partial line and its unsent bytes, both
// bounded), not a thread. The admin calls below hand their work to the loop
// and wait for it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "standin/access/credentials.h"
#include "standin/control/agent_network.h"
#include "standin/control/control_events.h"
#include "standin/serving/request_log.h"

namespace standin {

struct ControlConfig {
  int pingPeriodSeconds = 60;  // 0: never ping
  bool silent = false;         // accept, read, never answer
  bool startOnLogin = false;   // send "start" right after an accepted login
  // Sent instead of "ok" to an accepted login (without its line feed); the
  // connection then stays open. Unset: "ok". Set but empty: no answer.
  std::optional<std::string> loginReply;
  bool pingFirst = false;  // send "ping" before answering the login
  // Most connections served at once; 0: what the open-files limit leaves
  // after a reserve for the stand-in's other endpoints.
  size_t maxConnections = 0;
  // IPv4 or IPv6 literals, each bound on the one port.
  std::vector<std::string> listenAddresses = {"127.0.0.1"};
  // Where each account's agents may log in from.
  AgentNetworks agentNetworks;
  // How long an agent that holds a machine name has to answer the "ping"
  // that a second login of the name sends it. An agent waits 5 s for the
  // answer to its login, and a newcomer that wins must hear "ok" within
  // that, so this stays below it with room for a slow path.
  std::chrono::milliseconds holderAnswerWait{4000};
  ControlEvents* events = nullptr;  // told of logins, ends and starts; may be null
};

struct AgentInfo {
  std::string machine;
  std::string user;
  int64_t connectedSeconds = 0;  // how long ago the login was accepted
  int64_t lastHeardSeconds = 0;  // how long ago the agent last sent a line
  int64_t logins = 0;            // logins of this machine since the start
  int64_t pongs = 0;             // "pong" lines on the live connection
  int64_t keepAlives = 0;        // "Pong" lines on the live connection
  std::string lastLine;          // the last line received, escaped
  std::string address;           // the live connection's peer
  // Logins of this machine name refused while it was held, since the start.
  int64_t refusedLogins = 0;
  std::string lastRefusedFrom;      // the peer of the latest of them
  int64_t lastRefusedSeconds = -1;  // how long ago; -1: none
  std::string lastRefusedWhy;
};

class ControlServer {
 public:
  using Clock = std::chrono::steady_clock;

  ControlServer(ControlConfig config, Credentials* credentials, RequestLog* log);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // On every configured address at port (0: one free port for all).
  [[nodiscard]] std::optional<ploz::Error> Start(int port);
  void Stop();
  int port() const { return port_; }
  // The bound on connections served at once, fixed by Start.
  size_t maxConnections() const { return maxConnections_; }

  std::vector<AgentInfo> Agents();
  // Sends "start" to the agent logged in as machine.
  [[nodiscard]] std::optional<ploz::Error> StartTest(const std::string& machine);
  // Writes bytes as they are to the agent logged in as machine.
  [[nodiscard]] std::optional<ploz::Error> SendRaw(const std::string& machine,
                                                   const std::string& bytes);
  // Off: the listening socket is closed, so new dials are refused (agents
  // already connected stay); on: it listens again on the same port.
  [[nodiscard]] std::optional<ploz::Error> SetListening(bool on);
  // Closes the connection of the agent logged in as machine.
  [[nodiscard]] std::optional<ploz::Error> Drop(const std::string& machine);

 private:
  struct Conn;

  void Loop();
  // Runs fn on the loop's thread and waits for it; false when the loop is
  // not running.
  bool RunInLoop(const std::function<void()>& fn);
  void AcceptAll();
  void AcceptFrom(int listenFd);
  // Opens a listening socket on every configured address at port_ (the
  // first one at port), all or none.
  [[nodiscard]] std::optional<ploz::Error> ListenAll(int port);
  void CloseListeners();
  void Admit(int fd, const sockaddr_storage& addr);
  void Refuse(int fd, const std::string& peer, const std::string& why);
  void OnReadable(Conn& c);
  void OnLine(Conn& c, std::string_view line);
  void OnLogin(Conn& c);
  // The login of c takes its machine name.
  void AcceptLogin(Conn& c);
  // The login of c is answered "refused" and its connection closed.
  void RefuseLogin(Conn& c, const std::string& why);
  // A newcomer waiting for the holder of its name to answer.
  void SettleClaim(Conn& c, Clock::time_point now);
  // Queues bytes on c and sends what the socket takes now. Past limit
  // unsent bytes the connection is closed and false returned.
  bool Queue(Conn& c, std::string_view bytes, size_t limit);
  void Flush(Conn& c);
  void Watch(Conn& c, bool wantWrite);
  void Close(Conn& c, const std::string& why);
  // What the log says of a connection that failed with err; "" for nothing.
  std::string LostWhy(const Conn& c, int err) const;
  void Sweep();
  void Reap();
  Conn* Find(const std::string& machine);  // null if not logged in
  Conn* FindId(uint64_t id);               // null if closed or gone

  const ControlConfig config_;
  Credentials* const credentials_;
  RequestLog* const log_;
  int port_ = 0;
  size_t maxConnections_ = 0;

  // Owned by the loop's thread once it runs.
  std::vector<int> listenFds_;  // one per listen address, all or none
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int reserveFd_ = -1;  // given up for a moment to accept and log a connection past the limit
  bool acceptPaused_ = false;
  std::chrono::steady_clock::time_point acceptResume_;
  uint64_t nextId_ = 2;  // 0 and 1 tag the listening socket and the wake-up
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<uint64_t> closed_;           // closed this round, freed at its end
  std::map<std::string, Conn*> agents_;    // logged in, by machine name
  std::map<std::string, int64_t> logins_;  // by machine name
  struct Refusals {
    int64_t count = 0;
    std::string from;
    std::string why;
    Clock::time_point when;
  };
  std::map<std::string, Refusals> refused_;  // by machine name
  std::thread loop_;

  ploz::Mutex mu_;  // guards what other threads hand to the loop
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> tasks_ GUARDED_BY(mu_);
};

}  // namespace standin
