// The plain-HTTP test servers: latency probe, download and upload sink.
//
// A small fixed pool of event loops, one thread each, serves every
// connection of every address: a connection costs its descriptor and a few
// hundred bytes of state, not a thread, so a fleet's clients can hold
// thousands of streams at once. Every loop waits on every listening socket
// (the kernel wakes one waiting loop per new connection), and a connection
// stays with the loop that accepted it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "standin/access/credentials.h"
#include "standin/serving/http_request.h"
#include "standin/serving/request_log.h"

namespace standin {

struct TestServerConfig {
  std::vector<std::string> addresses;
  uint64_t downloadSize = 0;
  uint64_t paceDownloadBps = 0;
  uint64_t paceUploadBps = 0;
  std::map<std::string, int> probeDelayMs;
  std::map<std::string, std::string> fail;
  // Event loops; 0: one per CPU the process may run on, at most kMaxLoops.
  size_t loops = 0;
};

class TestServers {
 public:
  static constexpr size_t kMaxLoops = 16;

  TestServers(TestServerConfig config, Credentials* credentials, RequestLog* log);
  ~TestServers();
  TestServers(const TestServers&) = delete;
  TestServers& operator=(const TestServers&) = delete;

  // Listens on every address at port (0: one free port shared by all). A
  // taken or forbidden port keeps ListenTcp's kAddressInUse or
  // kPermissionDenied, so that the caller can try another.
  [[nodiscard]] std::optional<ploz::Error> Start(int port);
  int port() const { return port_; }
  // Stops accepting, cuts open connections and waits for the loops.
  void Stop();

 private:
  struct Conn;
  class Loop;
  friend class Loop;

  void CloseListeners();

  const TestServerConfig config_;
  Credentials* const credentials_;
  RequestLog* const log_;
  int fillerFd_ = -1;
  uint64_t fillerSize_ = 0;
  int port_ = 0;
  // Set by Start before any loop runs and left alone until the loops are
  // joined, so the loops read them without a lock.
  std::vector<std::pair<int, std::string>> listeners_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace standin
