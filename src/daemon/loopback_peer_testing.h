// A scriptable control-server peer on 127.0.0.1 for the daemon's tests:
// it accepts connections and reads and writes raw bytes on them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/loopback_listener_testing.h"

namespace ploz::testing_peer {

// One accepted connection.
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn() { Close(); }
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next line with its line feed; nothing on end of stream or when
  // none came within the wait.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[8192];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // True once the agent closed its side (what is still unread is dropped).
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    while (!eof_) {
      buf_.clear();
      if (!ReadLine(wait) && !eof_) return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

class LoopbackPeer {
 public:
  // receiveBuffer > 0 keeps the window of accepted connections small, so
  // that an agent's writes stall soon when the peer does not read.
  explicit LoopbackPeer(int receiveBuffer = 0) {
    fixture::LoopbackListener l = fixture::ListenOnLoopback(16, receiveBuffer);
    fd_ = l.fd;
    port_ = l.port;
  }
  ~LoopbackPeer() { close(fd_); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next connection, or nothing when none came within the wait.
  std::unique_ptr<PeerConn> Accept(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return nullptr;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<PeerConn>(c);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An address on which nothing listens.
inline std::string RefusingAddress() {
  LoopbackPeer closed;
  return closed.address();
}

}  // namespace ploz::testing_peer
