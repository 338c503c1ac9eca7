/*
 * Keeps the time of each address's last HTTP answer and judges from it whether the address is
 * live. Start probes the addresses in parallel and waits for the results, then leaves one thread
 * per address that sleeps a period, probes and records the outcome. The threads and callers of
 * Live share the answer times under a mutex. Stop ends sleeps and probes alike through one pipe,
 * and joins the threads.
 */
#include "standin/testservers/server_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/ip_address.h"

namespace standin {
namespace {

// A connection to address:port under way (non-blocking), or -1.
int StartConnect(const std::string& address, int port) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (ploz::IsIPv6Literal(address)) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    // Only a numeric address passes; a host name ends here, with no lookup that could block.
    if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) return -1;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) return -1;
    len = sizeof *a4;
  }
  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // EINPROGRESS is the usual result of a non-blocking connect; Probe learns the outcome later from
  // SO_ERROR.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// "30 s", or "400 ms" for a time that is not whole seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

ServerWatch::ServerWatch(WatchConfig config, std::function<void(const std::string&)> note)
    : config_(std::move(config)), note_(std::move(note)) {}

ServerWatch::~ServerWatch() {
  Stop();
}

void ServerWatch::Start() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  stopRead_ = p[0];
  stopWrite_ = p[1];
  const auto wait = std::min<std::chrono::milliseconds>(config_.period, std::chrono::seconds(5));
  std::vector<std::thread> first;
  for (const std::string& a : config_.addresses) {
    first.emplace_back([this, a, wait] { Record(a, Probe(a, wait)); });
  }
  // Joined before the watchers start, so Live already reflects a first result for each address
  // when Start returns.
  for (auto& t : first) t.join();
  for (const std::string& a : config_.addresses)
    threads_.emplace_back(&ServerWatch::Watch, this, a);
}

void ServerWatch::Stop() {
  if (stopWrite_ >= 0) {
    // Closing the write end raises POLLHUP on the read end. Nothing reads the pipe, so the
    // condition stays and reaches every thread, however late it polls.
    close(stopWrite_);
    stopWrite_ = -1;
  }
  // The read end stays open until the joins are done, because the threads still poll it.
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (stopRead_ >= 0) {
    close(stopRead_);
    stopRead_ = -1;
  }
}

bool ServerWatch::Live(const std::string& address) const {
  ploz::MutexLock lock(mu_);
  auto it = lastAnswer_.find(address);
  return it != lastAnswer_.end() && Clock::now() - it->second < config_.timeout;
}

bool ServerWatch::Probe(const std::string& address, std::chrono::milliseconds wait) const {
  const auto deadline = Clock::now() + wait;
  int fd = StartConnect(address, config_.port);
  if (fd < 0) return false;
  const std::string request =
      "GET /front/0k HTTP/1.1\r\nHost: " + ploz::JoinHostPort(address, config_.port) +
      "\r\nUser-Agent: ploz-standin watch\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  std::string head;
  bool answered = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0},
                     {stopRead_, POLLIN, 0}};
    // The cast above rounds down, so one millisecond is added: with 299.6 ms left, poll gets 300
    // and does not wake just short of the deadline.
    if (poll(fds, 2, static_cast<int>(left.count()) + 1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;  // stopping
    if (fds[0].revents == 0) continue;
    if (sent < request.size()) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means that the connect has finished; a refused one shows up here as an
      // error.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) break;
      ssize_t k = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (k < 0 && errno != EAGAIN && errno != EINTR) break;
      if (k > 0) sent += static_cast<size_t>(k);
      continue;
    }
    char buf[512];
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) break;
    head.append(buf, static_cast<size_t>(k));
    // A status line is enough; the head of a probe answer is short.
    if (head.find('\n') != std::string::npos) {
      // Any status counts, even 404, but a first line of another protocol does not.
      answered = head.starts_with("HTTP/1.");
      break;
    }
    if (head.size() > 4096) break;
  }
  close(fd);
  return answered;
}

void ServerWatch::Record(const std::string& address, bool answered) {
  std::string line;
  {
    ploz::MutexLock lock(mu_);
    const auto now = Clock::now();
    // A failed probe keeps the old time. With a 10 s period and a 30 s timeout, a server that
    // starts refusing is still live at the misses after 10 s and 20 s, and is out at the one after
    // 30 s.
    if (answered) lastAnswer_[address] = now;
    auto last = lastAnswer_.find(address);
    const bool live = last != lastAnswer_.end() && now - last->second < config_.timeout;
    auto was = listed_.find(address);
    // A first result is noted only when it is a failure; later ones only when the state changes.
    if (was == listed_.end()) {
      if (!live) {
        line = "test server " + address + " does not answer: left out of the server list";
      }
    } else if (was->second != live) {
      line = live ? "test server " + address + " answers again: back in the server list"
                  : "test server " + address + " has not answered for " +
                        DurationText(config_.timeout) + ": left out of the server list";
    }
    listed_[address] = live;
  }
  // Called after the lock is released, so note may call Live. Threads of different addresses can
  // be in it at the same time.
  if (!line.empty() && note_) note_(line);
}

void ServerWatch::Watch(const std::string& address) {
  const auto wait = std::min<std::chrono::milliseconds>(config_.period, std::chrono::seconds(5));
  for (;;) {
    // The period runs from the end of the last probe: with 10 s and a silent server that uses up
    // the 5 s wait, probes start about 15 s apart.
    const auto next = Clock::now() + config_.period;
    pollfd stop{stopRead_, POLLIN, 0};
    int ms = static_cast<int>(config_.period.count());
    while (poll(&stop, 1, ms) < 0 && errno == EINTR) {
      // After a signal only the rest of the period is waited out; the floor of 0 matters because
      // poll takes a negative timeout as endless.
      ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count()));
    }
    if (stop.revents) return;
    Record(address, Probe(address, wait));
  }
}

}  // namespace standin
