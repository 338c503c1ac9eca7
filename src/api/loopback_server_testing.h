// A small HTTP/1.1 server on 127.0.0.1 (or ::1) for the HTTP tests: it shows
// what the streams put on the wire and answers as a test server would,
// including the faulty answers a real server rarely gives on demand.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/loopback_listener_testing.h"

namespace ploz::fixture {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;         // request line and headers
  uint64_t bodyBytes = 0;   // decoded body length (chunked bodies are decoded)
  bool bodyLetters = true;  // every body byte is one of "ABCDEFGHIJ"
  bool complete = false;    // the body ended with its last chunk
};

struct Reply {
  std::string bytes;         // status line, headers and body, sent as they are
  bool afterBody = true;     // read the request body first (else answer at once)
  bool endless = false;      // then send body bytes until the client goes away
  uint64_t fill = 0;         // then send this many body bytes
  bool holdOpen = false;     // then keep the connection open until the client closes it
  int quietMs = 0;           // before all of it, read nothing for this long
  bool stall = false;        // after it, read nothing until the client goes away
  std::string interim{};     // after quietMs and before the body: an interim answer
  bool closeAtOnce = false;  // close right after bytes, unread request bytes and all
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit LoopbackServer(Handler handler, LoopbackFamily family = LoopbackFamily::kIPv4)
      : handler_(std::move(handler)) {
    LoopbackListener l = ListenOnLoopback(64, 0, family);
    listenFd_ = l.fd;
    port_ = l.port;
    address_ = l.Address();
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      MutexLock lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    MutexLock lock(mu_);
    for (int fd : fds_) close(fd);
  }

  // "127.0.0.1:<port>" or "[::1]:<port>", the form of a stream-plan entry's Server.
  std::string Address() const { return address_; }

  std::vector<SeenRequest> Requests() const {
    MutexLock lock(mu_);
    return seen_;
  }
  size_t Connections() const { return connections_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      connections_++;
      MutexLock lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] {
        Serve(fd);
        MutexLock lock(mu_);
        std::erase(fds_, fd);
        close(fd);
      });
    }
  }

  // Buffered reads of one connection.
  struct Conn {
    int fd;
    std::string buf;
    bool Fill() {
      char tmp[65536];
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    bool Line(std::string* out) {
      for (;;) {
        auto eol = buf.find("\r\n");
        if (eol != std::string::npos) {
          *out = buf.substr(0, eol);
          buf.erase(0, eol + 2);
          return true;
        }
        if (!Fill()) return false;
      }
    }
  };

  static bool Letters(const std::string& s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < 'A' || s[i] > 'J') return false;
    }
    return true;
  }

  // Reads a chunked body into req; false when the connection broke.
  static bool ReadChunked(Conn& c, SeenRequest& req) {
    for (;;) {
      std::string sizeLine;
      if (!c.Line(&sizeLine)) return false;
      uint64_t size = std::stoull(sizeLine, nullptr, 16);
      if (size == 0) {
        std::string trailer;
        c.Line(&trailer);
        req.complete = true;
        return true;
      }
      while (size > 0) {
        if (c.buf.empty() && !c.Fill()) return false;
        size_t take = static_cast<size_t>(std::min<uint64_t>(size, c.buf.size()));
        if (!Letters(c.buf, 0, take)) req.bodyLetters = false;
        req.bodyBytes += take;
        c.buf.erase(0, take);
        size -= take;
      }
      std::string crlf;
      if (!c.Line(&crlf)) return false;
    }
  }

  static bool SendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void Record(size_t index, const SeenRequest& req) {
    MutexLock lock(mu_);
    seen_[index] = req;
  }

  void Serve(int fd) {
    Conn c{fd, {}};
    SeenRequest req;
    std::string line;
    if (!c.Line(&line)) return;
    req.method = line.substr(0, line.find(' '));
    req.target = line.substr(line.find(' ') + 1);
    req.target = req.target.substr(0, req.target.find(' '));
    req.head = line + "\r\n";
    while (c.Line(&line) && !line.empty()) req.head += line + "\r\n";
    const bool chunked = req.head.find("Transfer-Encoding: chunked") != std::string::npos;
    size_t index;
    {
      MutexLock lock(mu_);
      index = seen_.size();
      seen_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.quietMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.quietMs));
    if (!reply.interim.empty() && !SendAll(fd, reply.interim)) return;
    if (reply.afterBody && chunked && !ReadChunked(c, req)) {
      Record(index, req);
      return;
    }
    Record(index, req);
    if (!SendAll(fd, reply.bytes)) return;
    if (reply.closeAtOnce) return;
    if (reply.fill > 0) {
      const std::string block(65536, 'x');
      for (uint64_t left = reply.fill; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        if (!SendAll(fd, block.substr(0, n))) return;
        left -= n;
      }
    }
    if (reply.stall) {
      pollfd p{fd, POLLRDHUP, 0};
      while (!stopping_ && poll(&p, 1, 50) == 0) {
      }
      return;
    }
    if (reply.holdOpen) {
      while (c.Fill()) c.buf.clear();
      return;
    }
    if (reply.endless) {
      const std::string block(65536, 'x');
      while (!stopping_ && SendAll(fd, block)) {
      }
      return;
    }
    if (!reply.afterBody && chunked) {
      ReadChunked(c, req);  // drains what the client still sends
      Record(index, req);
    }
    shutdown(fd, SHUT_WR);
    while (c.Fill()) c.buf.clear();
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptor_;
  mutable Mutex mu_;
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
  std::vector<SeenRequest> seen_ GUARDED_BY(mu_);
};

}  // namespace ploz::fixture
