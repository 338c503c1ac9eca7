// The control server that daemon-mode agents keep a line connection to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "standin/credentials.h"
#include "standin/request_log.h"

namespace standin {

struct ControlConfig {
  int pingPeriodSeconds = 60;  // 0: never ping
  bool silent = false;         // accept, read, never answer
  bool startOnLogin = false;   // send "start" right after an accepted login
  // Sent instead of "ok" to an accepted login (without its line feed); the
  // connection then stays open. Unset: "ok". Set but empty: no answer.
  std::optional<std::string> loginReply;
  bool pingFirst = false;  // send "ping" before answering the login
  std::string listenAddress = "127.0.0.1";  // IPv4 or IPv6 literal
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
};

class ControlServer {
 public:
  ControlServer(ControlConfig config, Credentials* credentials, RequestLog* log);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  [[nodiscard]] std::optional<ploz::Error> Start(int port);  // on the configured address
  void Stop();
  int port() const { return port_; }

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
  struct Agent;
  void AcceptLoop();
  void Serve(const std::shared_ptr<Agent>& agent);
  bool Send(Agent& a, const char* line);
  std::shared_ptr<Agent> Find(const std::string& machine);  // null if not logged in

  const ControlConfig config_;
  Credentials* const credentials_;
  RequestLog* const log_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool paused_ = false;  // listening turned off
  std::set<int> open_;
  std::map<std::string, std::shared_ptr<Agent>> agents_;  // by machine name
  std::map<std::string, int64_t> logins_;                 // by machine name
};

}  // namespace standin
