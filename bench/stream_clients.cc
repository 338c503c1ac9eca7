// Many clients' test streams from one process, for bench/testservers: every
// connection does what one download or upload stream of plozcli does on the
// wire (one request per connection, a new connection once a body is done),
// spread over a few threads with an epoll loop each. It reports what moved
// in a measured window, with the CPU time and resident memory of the
// server processes named by --pid over the same window.
//
//   stream_clients --target ADDR:PORT --mode download|upload|hold
//                  --connections N [--threads T] [--warmup S] [--seconds S]
//                  [--key KEY] --pid PID [--pid PID ...]
//
// hold: every connection sends one probe (GET /front/0k, keep-alive) and
// stays open; it reports how many were answered while all were open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kChunk = 1 << 20;
constexpr uint64_t kFirstUpload = 200 * kChunk;

enum class Mode { kDownload, kUpload, kHold };

struct Options {
  sockaddr_storage target{};
  socklen_t targetLen = 0;
  std::string host;
  Mode mode = Mode::kDownload;
  size_t connections = 0;
  size_t threads = 4;
  double warmup = 3;
  double seconds = 10;
  std::string key;
  std::vector<int> pids;
};

struct Counters {
  std::atomic<uint64_t> bytes{0};       // body bytes received (download) or written (upload)
  std::atomic<uint64_t> refused{0};     // connections that failed to open
  std::atomic<uint64_t> broken{0};      // connections that ended before their body did
  std::atomic<uint64_t> requests{0};    // requests begun
  std::atomic<uint64_t> completed{0};   // bodies done and, for uploads, confirmed
  std::atomic<uint64_t> badReplies{0};  // uploads without the confirmation line
  std::atomic<uint64_t> answered{0};    // hold: probes answered
  std::atomic<uint64_t> open{0};        // connections established now
};

std::atomic<bool> gStop{false};

struct Stream {
  int fd = -1;
  bool connected = false;
  uint64_t serial = 0;  // requests made by this stream
  std::string request;
  size_t requestSent = 0;
  std::string reply;  // the head (and, for an upload, the body) of the answer
  bool inBody = false;
  uint64_t bodyLeft = 0;
  // Upload: the body's size and how far it went (data bytes and the
  // position within the current chunk's framing).
  uint64_t uploadSize = 0;
  uint64_t uploadSent = 0;
  uint64_t chunkPos = 0;  // in [0, 8 + kChunk + 2)
  bool ended = false;     // the last chunk went out
  size_t endSent = 0;
};

class Worker {
 public:
  Worker(const Options& o, Counters* c, size_t streams, const char* piece)
      : o_(o), c_(c), streams_(streams), piece_(piece) {}

  void Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (auto& s : streams_) Dial(s);
    std::vector<epoll_event> ev(256);
    while (!gStop.load(std::memory_order_relaxed)) {
      int n = epoll_wait(ep_, ev.data(), static_cast<int>(ev.size()), 100);
      for (int i = 0; i < n; ++i) OnEvent(streams_[ev[i].data.u64], ev[i].events);
    }
    for (auto& s : streams_) {
      if (s.fd >= 0) close(s.fd);
    }
    close(ep_);
  }

 private:
  void Dial(Stream& s) {
    const uint64_t serial = s.serial + 1;
    s = Stream();
    s.serial = serial;
    s.fd = socket(o_.target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
      c_->refused++;
      return;
    }
    int r = connect(s.fd, reinterpret_cast<const sockaddr*>(&o_.target), o_.targetLen);
    if (r != 0 && errno != EINPROGRESS) {
      c_->refused++;
      close(s.fd);
      s.fd = -1;
      return;
    }
    size_t index = static_cast<size_t>(&s - streams_.data());
    std::string tag = std::to_string(index) + "-" + std::to_string(s.serial);
    if (o_.mode == Mode::kDownload) {
      s.request = "GET /front/k?c=bench-" + tag + " HTTP/1.1\r\nHost: " + o_.host +
                  "\r\nUser-Agent: stream_clients\r\nAccept: */*\r\n\r\n";
    } else if (o_.mode == Mode::kUpload) {
      // The sizes of one stream's requests grow as the client's do.
      s.uploadSize = kFirstUpload;
      for (uint64_t k = 1; k < s.serial && s.uploadSize < (uint64_t{1} << 50); ++k) {
        s.uploadSize <<= k;
      }
      s.request = "POST /front/upload.cgi?key=" + o_.key + " HTTP/1.1\r\nHost: " + o_.host +
                  "\r\nUser-Agent: stream_clients\r\nContent-Type: application/octet-stream\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n";
    } else {
      s.request = "GET /front/0k HTTP/1.1\r\nHost: " + o_.host + "\r\n\r\n";
    }
    c_->requests++;
    epoll_event e{EPOLLOUT | EPOLLIN, {.u64 = index}};
    epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &e);
  }

  void End(Stream& s, bool broken) {
    if (s.connected) c_->open--;
    if (broken) c_->broken++;
    close(s.fd);
    s.fd = -1;
    if (o_.mode != Mode::kHold && !gStop.load(std::memory_order_relaxed)) Dial(s);
  }

  void Want(Stream& s, uint32_t events) {
    epoll_event e{events, {.u64 = static_cast<uint64_t>(&s - streams_.data())}};
    epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &e);
  }

  void OnEvent(Stream& s, uint32_t events) {
    if (s.fd < 0) return;
    if (!s.connected) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
        c_->refused++;
        close(s.fd);
        s.fd = -1;
        if (o_.mode != Mode::kHold) Dial(s);
        return;
      }
      s.connected = true;
      c_->open++;
    }
    if ((events & EPOLLOUT) && !Write(s)) return;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && s.fd >= 0) Read(s);
  }

  // Sends what the socket takes; false when the stream ended.
  bool Write(Stream& s) {
    while (s.requestSent < s.request.size()) {
      ssize_t k = send(s.fd, s.request.data() + s.requestSent, s.request.size() - s.requestSent,
                       MSG_NOSIGNAL);
      if (k < 0 && errno == EAGAIN) return true;
      if (k <= 0) {
        End(s, true);
        return false;
      }
      s.requestSent += static_cast<size_t>(k);
    }
    if (o_.mode != Mode::kUpload) {
      Want(s, EPOLLIN);
      return true;
    }
    for (int turn = 0; turn < 16 && s.uploadSent < s.uploadSize; ++turn) {
      // One chunk: its size line, 1 MiB gathered from one 64 KiB piece, CRLF.
      static const char kHead[] = "100000\r\n";
      iovec iov[20];
      int n = 0;
      uint64_t pos = s.chunkPos;
      if (pos < 8) iov[n++] = {const_cast<char*>(kHead) + pos, 8 - pos};
      for (uint64_t off = 0; off < kChunk; off += 65536) {
        uint64_t start = 8 + off, end = start + 65536;
        if (pos >= end) continue;
        uint64_t skip = pos > start ? pos - start : 0;
        iov[n++] = {const_cast<char*>(piece_) + skip, 65536 - skip};
      }
      uint64_t crlfStart = 8 + kChunk;
      uint64_t skip = pos > crlfStart ? pos - crlfStart : 0;
      iov[n++] = {const_cast<char*>("\r\n") + skip, 2 - skip};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(n);
      ssize_t k = sendmsg(s.fd, &m, MSG_NOSIGNAL);
      if (k < 0 && errno == EAGAIN) return true;
      if (k <= 0) {
        End(s, true);
        return false;
      }
      uint64_t before = s.chunkPos, after = s.chunkPos + static_cast<uint64_t>(k);
      uint64_t from = std::max<uint64_t>(before, 8), to = std::min<uint64_t>(after, 8 + kChunk);
      uint64_t data = to > from ? to - from : 0;
      c_->bytes += data;
      s.uploadSent += data;
      s.chunkPos = after == 8 + kChunk + 2 ? 0 : after;
    }
    if (s.uploadSent < s.uploadSize) return true;
    static const char kEnd[] = "0\r\n\r\n";
    while (s.endSent < 5) {
      ssize_t k = send(s.fd, kEnd + s.endSent, 5 - s.endSent, MSG_NOSIGNAL);
      if (k < 0 && errno == EAGAIN) return true;
      if (k <= 0) {
        End(s, true);
        return false;
      }
      s.endSent += static_cast<size_t>(k);
    }
    Want(s, EPOLLIN);
    return true;
  }

  void Read(Stream& s) {
    for (;;) {
      if (s.inBody) {
        ssize_t k =
            recv(s.fd, nullptr, std::min<uint64_t>(s.bodyLeft, 1 << 24), MSG_TRUNC | MSG_DONTWAIT);
        if (k < 0 && errno == EAGAIN) return;
        if (k <= 0) return End(s, true);
        c_->bytes += static_cast<uint64_t>(k);
        s.bodyLeft -= static_cast<uint64_t>(k);
        if (s.bodyLeft == 0) {
          c_->completed++;
          return End(s, false);
        }
        continue;
      }
      char buf[4096];
      ssize_t k = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (k < 0 && errno == EAGAIN) return;
      if (k <= 0) return End(s, true);
      s.reply.append(buf, static_cast<size_t>(k));
      if (s.reply.size() > 65536) return End(s, true);
      size_t end = s.reply.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (o_.mode == Mode::kHold) {
        if (s.reply.compare(0, 15, "HTTP/1.1 200 OK") == 0) c_->answered++;
        s.reply.clear();
        Want(s, 0);
        return;
      }
      std::string lower = s.reply.substr(0, end);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t cl = lower.find("content-length:");
      if (cl == std::string::npos) return End(s, true);
      uint64_t length = std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
      if (o_.mode == Mode::kUpload) {
        // The answer's body is the confirmation line.
        if (s.reply.size() < end + 4 + length) continue;
        std::string want = "ok " + std::to_string(s.uploadSize) + " bytes uploaded.";
        if (s.reply.find(want, end + 4) != std::string::npos) {
          c_->completed++;
          return End(s, false);
        }
        c_->badReplies++;
        return End(s, true);
      }
      s.bodyLeft = length;
      uint64_t early = s.reply.size() - (end + 4);
      c_->bytes += early;
      s.bodyLeft -= std::min(early, s.bodyLeft);
      s.inBody = true;
      s.reply.clear();
      if (s.bodyLeft == 0) {
        c_->completed++;
        return End(s, false);
      }
    }
  }

  const Options& o_;
  Counters* c_;
  std::vector<Stream> streams_;
  const char* piece_;
  int ep_ = -1;
};

struct ProcessTimes {
  double cpu = 0;    // user + system seconds, all threads
  uint64_t rss = 0;  // kB
};

ProcessTimes Read(const std::vector<int>& pids) {
  ProcessTimes t;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) t.cpu += std::stod(field) / hz;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) t.rss += std::stoull(line.substr(6));
    }
  }
  return t;
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool ParseTarget(const std::string& text, Options* o) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int port = std::atoi(text.c_str() + colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  o->host = text;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&o->target);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&o->target);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    o->targetLen = sizeof *a4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    o->targetLen = sizeof *a6;
    return true;
  }
  return false;
}

void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--target" && !ParseTarget(value, &o)) {
      std::fprintf(stderr, "stream_clients: bad --target %s\n", value.c_str());
      return 2;
    }
    if (flag == "--mode") {
      o.mode = value == "upload" ? Mode::kUpload : value == "hold" ? Mode::kHold : Mode::kDownload;
    }
    if (flag == "--connections") o.connections = std::stoul(value);
    if (flag == "--threads") o.threads = std::max<size_t>(1, std::stoul(value));
    if (flag == "--warmup") o.warmup = std::stod(value);
    if (flag == "--seconds") o.seconds = std::stod(value);
    if (flag == "--key") o.key = value;
    if (flag == "--pid") o.pids.push_back(std::stoi(value));
  }
  if (o.targetLen == 0 || o.connections == 0) {
    std::fprintf(stderr,
                 "usage: stream_clients --target ADDR:PORT --mode download|upload|hold "
                 "--connections N [--threads T] [--warmup S] [--seconds S] [--key KEY] "
                 "--pid PID...\n");
    return 2;
  }
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);

  std::vector<char> piece(65536);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('A' + i % 10);
  Counters c;
  const ProcessTimes idle = Read(o.pids);
  std::vector<std::unique_ptr<Worker>> workers;
  size_t threads = std::min(o.threads, o.connections);
  for (size_t t = 0; t < threads; ++t) {
    size_t share = o.connections / threads + (t < o.connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(o, &c, share, piece.data()));
  }
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back(&Worker::Run, w.get());

  if (o.mode == Mode::kHold) {
    auto until = Clock::now() + std::chrono::duration<double>(o.seconds);
    while (Clock::now() < until && c.answered + c.refused + c.broken < o.connections) Sleep(0.05);
    Sleep(0.2);
    const ProcessTimes held = Read(o.pids);
    const uint64_t openNow = c.open;
    std::printf(
        "connections=%zu answered=%lu open=%lu refused=%lu closed=%lu "
        "server_rss_kb_before=%lu server_rss_kb_with=%lu rss_per_connection_kb=%.2f\n",
        o.connections, c.answered.load(), openNow, c.refused.load(), c.broken.load(), idle.rss,
        held.rss,
        openNow ? static_cast<double>(held.rss - std::min(held.rss, idle.rss)) / openNow : 0.0);
    gStop = true;
    for (auto& t : running) t.join();
    return c.answered == o.connections ? 0 : 1;
  }

  Sleep(o.warmup);
  const auto t0 = Clock::now();
  const uint64_t b0 = c.bytes;
  const ProcessTimes s0 = Read(o.pids);
  const double self0 = SelfCpu();
  Sleep(o.seconds);
  const uint64_t b1 = c.bytes;
  const auto t1 = Clock::now();
  const ProcessTimes s1 = Read(o.pids);
  const double self1 = SelfCpu();
  const uint64_t openNow = c.open;
  gStop = true;
  for (auto& t : running) t.join();

  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double gb = static_cast<double>(b1 - b0) / 1e9;
  std::printf(
      "connections=%zu open=%lu seconds=%.2f bytes=%lu gbit_s=%.2f server_cpu_s=%.2f "
      "server_cpu_s_per_gb=%.3f clients_cpu_s_per_gb=%.3f server_rss_kb_before=%lu "
      "server_rss_kb_with=%lu rss_per_connection_kb=%.2f refused=%lu broken=%lu requests=%lu "
      "completed=%lu bad_replies=%lu\n",
      o.connections, openNow, secs, b1 - b0, gb * 8 / secs, s1.cpu - s0.cpu,
      gb > 0 ? (s1.cpu - s0.cpu) / gb : 0.0, gb > 0 ? (self1 - self0) / gb : 0.0, idle.rss, s1.rss,
      openNow ? static_cast<double>(s1.rss - std::min(s1.rss, idle.rss)) / openNow : 0.0,
      c.refused.load(), c.broken.load(), c.requests.load(), c.completed.load(),
      c.badReplies.load());
  return c.refused == 0 ? 0 : 1;
}
