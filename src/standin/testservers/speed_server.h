// The plain-HTTP test servers: latency probe, download and upload sink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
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
};

class TestServers {
 public:
  TestServers(TestServerConfig config, Credentials* credentials, RequestLog* log);
  ~TestServers();
  TestServers(const TestServers&) = delete;
  TestServers& operator=(const TestServers&) = delete;

  // Listens on every address at port (0: one free port shared by all). A
  // taken or forbidden port keeps ListenTcp's kAddressInUse or
  // kPermissionDenied, so that the caller can try another.
  [[nodiscard]] std::optional<ploz::Error> Start(int port);
  int port() const { return port_; }
  // Stops accepting, cuts open connections and waits for their threads.
  void Stop();

 private:
  class Connection;
  void AcceptLoop(int listenFd, const std::string& address);
  void CloseListeners();
  // Sleeps up to ms; false when the service is stopping.
  bool Sleep(int64_t ms);

  const TestServerConfig config_;
  Credentials* const credentials_;
  RequestLog* const log_;
  int fillerFd_ = -1;
  uint64_t fillerSize_ = 0;
  int port_ = 0;
  std::vector<std::pair<int, std::string>> listeners_;
  std::vector<std::thread> acceptors_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::set<int> open_;  // connection sockets being served
  ploz::Mutex buffersMu_;
  std::vector<std::unique_ptr<char[]>> buffers_ GUARDED_BY(buffersMu_);  // reused receive buffers
};

}  // namespace standin
