#include "standin/testservers/speed_server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "platform/discard.h"
#include "standin/serving/net.h"
#include "standin/serving/status_text.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kScratchSize = 64 * 1024;
constexpr uint64_t kFillerMax = 4 * 1048576;
// What one connection may move in one turn of its loop before the others
// get theirs; the level-triggered readiness brings it back at once.
constexpr uint64_t kSendBudget = 4 * 1048576;
constexpr uint64_t kDrainBudget = 16 * 1048576;
// Chunk data shorter than this is read with the chunk line after it, in one
// small copy, instead of a drop in the kernel and a read of its own.
constexpr uint64_t kSmallChunkData = 4096;
constexpr size_t kChunkLineRoom = 64;
constexpr int kAcceptBatch = 16;
// A reader of ours waits this long for a byte, a sender for room.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kSendTimeout = std::chrono::seconds(60);
// After an answer that ends the exchange early: how long the client's
// remaining bytes are read and dropped, and the silence that ends it sooner.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kLingerSilence = std::chrono::milliseconds(200);

// Index just past the empty line that ends a head, or 0 when there is none
// yet; *headLen gets the length of the head without that empty line.
size_t FindHeadEnd(const char* p, size_t n, size_t* headLen) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != '\n') continue;
    if (i + 1 < n && p[i + 1] == '\n') {
      *headLen = i + 1;
      return i + 2;
    }
    if (i + 2 < n && p[i + 1] == '\r' && p[i + 2] == '\n') {
      *headLen = i + 1;
      return i + 3;
    }
  }
  return 0;
}

std::string ResponseHead(int status, uint64_t length, bool close, const char* type = "text/plain") {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  h += "Server: ploz-standin\r\nContent-Type: ";
  h += type;
  h += "\r\nContent-Length: " + std::to_string(length) + "\r\nCache-Control: no-store\r\n";
  if (close) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

size_t DefaultLoops() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp<size_t>(static_cast<size_t>(cpus), 1, TestServers::kMaxLoops);
}

}  // namespace

// What a connection is doing; each phase says what the loop waits for.
enum class Phase {
  kHead,    // reading a request head
  kDelay,   // a probe waiting out its configured delay
  kBody,    // dropping an upload body
  kSend,    // sending an answer (a head, a short body, a download body)
  kLinger,  // answered early: dropping what the client still sends
  kClosed,
};

// What follows once an answer has gone out.
enum class Then { kNextRequest, kClose, kLinger, kBody };

// One accepted connection. Requests are served one after another; between
// them it holds only what it has read of the next head.
struct TestServers::Conn {
  int fd = -1;
  size_t index = 0;                      // in its loop's list
  const std::string* address = nullptr;  // the local address it reached
  Phase phase = Phase::kHead;
  uint32_t watching = 0;  // epoll events asked for
  Clock::time_point timer = kNever;
  Clock::time_point lastMoved;  // last byte read, or sent, in this phase
  std::string in;               // read and not yet used: the next head, or its start
  RequestHead head;             // the request being served

  // The answer being sent: out, then fileLeft bytes of the filler.
  std::string out;
  size_t outDone = 0;
  uint64_t fileLeft = 0;
  uint64_t fileOffset = 0;
  Then then = Then::kNextRequest;
  // Logged once the answer has gone out, or once sending it failed; only
  // for a download, whose line tells how far the body got.
  bool logAfterSend = false;
  std::string sentNote;
  std::string failedNote;

  // The upload body being dropped.
  bool chunked = false;
  uint64_t left = 0;   // of a body with a length
  uint64_t count = 0;  // data bytes so far, of a body with a length
  ChunkedBody chunks;
  std::string uploadStatus;  // the status switch, or empty

  // Paced reading counts from the connection's first paced byte on.
  Clock::time_point paceStart;
  Clock::time_point paceDue;
  uint64_t pacedBytes = 0;
  Clock::time_point lingerEnd;
};

class TestServers::Loop {
 public:
  explicit Loop(TestServers* s)
      : s_(s), scratch_(new char[kScratchSize]), listenerTags_(s->listeners_.size()) {}
  ~Loop() {
    for (int fd : {epollFd_, wakeFd_, reserveFd_}) {
      if (fd >= 0) close(fd);
    }
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  [[nodiscard]] std::optional<ploz::Error> Open();
  void Start() { thread_ = std::thread(&Loop::Run, this); }
  void AskToStop() {
    stopping_.store(true, std::memory_order_release);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t k = write(wakeFd_, &one, sizeof one);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class Progress { kAgain, kWait, kGone };

  void Run();
  void AcceptSome(size_t listener);
  void WatchListeners(bool on);
  void Admit(int fd, size_t listener);
  void OnEvent(Conn& c);
  void OnTimer(Conn& c);
  void Sweep();
  void Reap();

  // Runs the connection's phases until one has to wait.
  void Advance(Conn& c);
  Progress ReadHead(Conn& c);
  void Handle(Conn& c);
  void Probe(Conn& c);
  void Download(Conn& c);
  void Upload(Conn& c);
  Progress Drain(Conn& c);
  // Takes n body bytes read into p.
  void TakeBody(Conn& c, const char* p, size_t n);
  Progress BodyEnded(Conn& c);
  Progress BodyFailed(Conn& c, const std::string& error);
  Progress Send(Conn& c);
  Progress Sent(Conn& c);
  Progress Linger(Conn& c);

  // Queues a short answer; the connection is closed after it when close is set.
  void Reply(Conn& c, int status, const std::string& body, bool close);
  // Answers, stops sending and reads what the client still sends for a
  // moment, so that it sees the answer rather than a reset.
  void ReplyAndLinger(Conn& c, int status, const std::string& body);
  void SwitchReply(Conn& c, const std::string& status, const std::string& note, bool close);
  void Log(const Conn& c, int status, const std::string& note = "");
  std::string Fail(const char* name) const {
    auto it = s_->config_.fail.find(name);
    return it == s_->config_.fail.end() ? "" : it->second;
  }

  void Watch(Conn& c, uint32_t events);
  void SetTimer(Conn& c, Clock::time_point at);
  void Close(Conn& c);

  TestServers* const s_;
  std::unique_ptr<char[]> scratch_;  // every read that is looked at lands here first
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Owned by the loop's thread once it runs.
  // What epoll hands back: a connection's address, or one of these.
  char wakeTag_ = 0;
  std::vector<char> listenerTags_;  // one per listening socket, in order
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int reserveFd_ = -1;  // given up for a moment to take a connection past the limit and close it
  Clock::time_point now_;
  Clock::time_point acceptResume_ = kNever;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> closed_;  // closed this round, freed at its end
  std::set<std::pair<Clock::time_point, Conn*>> timers_;
};

TestServers::TestServers(TestServerConfig config, Credentials* credentials, RequestLog* log)
    : config_(std::move(config)), credentials_(credentials), log_(log) {}

TestServers::~TestServers() {
  Stop();
  if (fillerFd_ >= 0) close(fillerFd_);
}

std::optional<ploz::Error> TestServers::Start(int port) {
  // Each stream is a descriptor: the default soft limit of 1024 would turn
  // clients away long before the loops are busy.
  RaiseOpenFilesLimit();
  if (fillerFd_ < 0) {
    fillerSize_ = std::min(config_.downloadSize, kFillerMax);
    fillerFd_ = MakeFillerFile(fillerSize_);
    if (fillerFd_ < 0) {
      return ploz::Error(std::string("cannot create the download body: ") + strerror(errno));
    }
  }
  // Paced reading only limits the sender when the kernel cannot buffer
  // ahead. The kernel reopens a closed window only once about half the
  // buffer is free, so the sender moves in bursts of that size: a buffer of
  // about 50 ms of the pace keeps them small enough that a slow paced upload
  // looks like a slow link, not like a burst every half second.
  int rcvbuf =
      config_.paceUploadBps
          ? static_cast<int>(std::clamp<uint64_t>(config_.paceUploadBps / 8 / 20, 4096, 64 * 1024))
          : 0;
  // A fleet's streams arrive together: the queue of connections not yet
  // accepted holds thousands (the kernel caps it at net.core.somaxconn).
  constexpr int kBacklog = 8192;
  std::vector<int> fds;
  if (std::optional<ploz::Error> err =
          ListenOnEvery(config_.addresses, port, rcvbuf, kBacklog, &fds)) {
    return err;
  }
  for (size_t i = 0; i < fds.size(); ++i) listeners_.emplace_back(fds[i], config_.addresses[i]);
  if (!listeners_.empty()) port_ = BoundPort(listeners_.front().first);
  const size_t n = config_.loops ? std::min(config_.loops, kMaxLoops) : DefaultLoops();
  for (size_t i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>(this);
    if (std::optional<ploz::Error> e = loop->Open()) {
      Stop();
      return e;
    }
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_) loop->Start();
  return std::nullopt;
}

void TestServers::CloseListeners() {
  for (auto& [fd, addr] : listeners_) close(fd);
  listeners_.clear();
}

void TestServers::Stop() {
  for (auto& loop : loops_) loop->AskToStop();
  for (auto& loop : loops_) loop->Join();
  loops_.clear();
  CloseListeners();
}

std::optional<ploz::Error> TestServers::Loop::Open() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event we{EPOLLIN, {.ptr = &wakeTag_}};
  if (epollFd_ < 0 || wakeFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &we) != 0) {
    return ploz::Error(std::string("cannot start a test-server loop: ") + strerror(errno));
  }
  WatchListeners(true);
  return std::nullopt;
}

void TestServers::Loop::WatchListeners(bool on) {
  for (size_t i = 0; i < s_->listeners_.size(); ++i) {
    int fd = s_->listeners_[i].first;
    if (!on) {
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
      continue;
    }
    // Every loop waits on every listening socket; EPOLLEXCLUSIVE has the
    // kernel wake one waiting loop per connection instead of all of them.
    epoll_event le{EPOLLIN | EPOLLEXCLUSIVE, {.ptr = &listenerTags_[i]}};
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &le);
  }
}

void TestServers::Loop::Run() {
  std::vector<epoll_event> events(256);
  now_ = Clock::now();
  Clock::time_point nextSweep = now_ + std::chrono::seconds(1);
  while (!stopping_.load(std::memory_order_acquire)) {
    Clock::time_point next = std::min(nextSweep, acceptResume_);
    if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()),
                       static_cast<int>(std::clamp<int64_t>(wait, 0, 1000)));
    now_ = Clock::now();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wakeTag_) {
        uint64_t v;
        [[maybe_unused]] ssize_t k = read(wakeFd_, &v, sizeof v);
        continue;
      }
      auto listener = std::find_if(listenerTags_.begin(), listenerTags_.end(),
                                   [&](const char& t) { return &t == tag; });
      if (listener != listenerTags_.end()) {
        if (acceptResume_ == kNever)
          AcceptSome(static_cast<size_t>(listener - listenerTags_.begin()));
        continue;
      }
      auto* c = static_cast<Conn*>(tag);
      if (c->phase != Phase::kClosed) OnEvent(*c);
    }
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      Conn* c = timers_.begin()->second;
      timers_.erase(timers_.begin());
      c->timer = kNever;
      OnTimer(*c);
    }
    if (now_ >= acceptResume_) {
      acceptResume_ = kNever;
      WatchListeners(true);
    }
    if (now_ >= nextSweep) {
      Sweep();
      nextSweep = now_ + std::chrono::seconds(1);
    }
    Reap();
  }
  for (auto& c : conns_) {
    if (c->phase != Phase::kClosed) Close(*c);
  }
  Reap();
}

void TestServers::Loop::AcceptSome(size_t listener) {
  const int lfd = s_->listeners_[listener].first;
  // A few at a time, so that a burst spreads over the loops that wait.
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd, listener);
      continue;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return;
    if (e == EINTR || e == ECONNABORTED) continue;
    const std::string where = "test " + s_->listeners_[listener].second;
    if ((e == EMFILE || e == ENFILE) && reserveFd_ >= 0) {
      // Out of descriptors: the one held in reserve takes the connection
      // just long enough to close it, so that the client is told at once.
      close(reserveFd_);
      fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) close(fd);
      reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      s_->log_->Add(where, std::string("cannot admit a connection: ") + strerror(e));
      if (fd >= 0) continue;
    } else {
      s_->log_->Add(where, std::string("cannot admit a connection: ") + strerror(e));
    }
    // The listening socket stays readable: look again a little later
    // instead of spinning on it.
    WatchListeners(false);
    acceptResume_ = now_ + std::chrono::milliseconds(100);
    return;
  }
}

void TestServers::Loop::Admit(int fd, size_t listener) {
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->index = conns_.size();
  c->address = &s_->listeners_[listener].second;
  c->lastMoved = now_;
  if (s_->config_.paceDownloadBps) SetPacingRate(fd, s_->config_.paceDownloadBps / 8);
  c->watching = EPOLLIN;
  epoll_event ev{EPOLLIN, {.ptr = c.get()}};
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(fd);
    return;
  }
  conns_.push_back(std::move(c));
}

void TestServers::Loop::OnEvent(Conn& c) {
  if (c.watching == 0) {
    // Waiting on a timer, the socket failed: nothing more will come of it.
    if (c.phase == Phase::kBody) {
      BodyFailed(c, "body broke off");
    } else {
      Close(c);
    }
    return;
  }
  Advance(c);
}

void TestServers::Loop::OnTimer(Conn& c) {
  switch (c.phase) {
    case Phase::kDelay:
      Probe(c);
      Advance(c);
      return;
    case Phase::kBody:
      Advance(c);
      return;
    case Phase::kLinger:
      Close(c);  // silent for a while, or lingered long enough
      return;
    default:
      return;
  }
}

void TestServers::Loop::Sweep() {
  for (auto& p : conns_) {
    Conn& c = *p;
    if (c.timer != kNever) continue;  // waiting on purpose
    const auto quiet = now_ - c.lastMoved;
    if ((c.phase == Phase::kHead && quiet > kIdleTimeout) ||
        (c.phase == Phase::kSend && quiet > kSendTimeout)) {
      if (c.phase == Phase::kSend && c.logAfterSend) Log(c, 200, c.failedNote);
      Close(c);
    } else if (c.phase == Phase::kBody && quiet > kIdleTimeout) {
      BodyFailed(c, "body broke off");
    }
  }
}

void TestServers::Loop::Reap() {
  for (Conn* c : closed_) {
    size_t i = c->index;
    if (i + 1 != conns_.size()) {
      conns_[i] = std::move(conns_.back());
      conns_[i]->index = i;
    }
    conns_.pop_back();
  }
  closed_.clear();
}

void TestServers::Loop::Watch(Conn& c, uint32_t events) {
  if (c.watching == events) return;
  c.watching = events;
  epoll_event ev{events, {.ptr = &c}};
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void TestServers::Loop::SetTimer(Conn& c, Clock::time_point at) {
  if (c.timer != kNever) timers_.erase({c.timer, &c});
  c.timer = at;
  if (at != kNever) timers_.insert({at, &c});
}

void TestServers::Loop::Close(Conn& c) {
  if (c.phase == Phase::kClosed) return;
  SetTimer(c, kNever);
  close(c.fd);  // also takes it out of the epoll set
  c.fd = -1;
  c.phase = Phase::kClosed;
  closed_.push_back(&c);
}

void TestServers::Loop::Advance(Conn& c) {
  for (;;) {
    Progress p = Progress::kWait;
    switch (c.phase) {
      case Phase::kHead:
        p = ReadHead(c);
        break;
      case Phase::kDelay:
        Watch(c, 0);
        return;
      case Phase::kBody:
        p = Drain(c);
        break;
      case Phase::kSend:
        p = Send(c);
        break;
      case Phase::kLinger:
        p = Linger(c);
        break;
      case Phase::kClosed:
        return;
    }
    if (p != Progress::kAgain) return;
  }
}

TestServers::Loop::Progress TestServers::Loop::ReadHead(Conn& c) {
  for (;;) {
    size_t headLen = 0;
    if (size_t end = FindHeadEnd(c.in.data(), c.in.size(), &headLen)) {
      RequestHead h;
      std::optional<ploz::Error> err = ParseRequestHead(std::string_view(c.in.data(), headLen), &h);
      c.in.erase(0, end);
      if (err) {
        s_->log_->Add("test " + *c.address, "bad request (" + err->message() + ") 400");
        Reply(c, 400, "Bad Request\n", true);
        return Progress::kAgain;
      }
      c.head = std::move(h);
      Handle(c);
      return Progress::kAgain;
    }
    if (c.in.size() >= kMaxHead) {
      Reply(c, 431, "Request Header Fields Too Large\n", true);
      s_->log_->Add("test " + *c.address, "oversized request head 431");
      return Progress::kAgain;
    }
    ssize_t k = recv(c.fd, scratch_.get(), kMaxHead - c.in.size(), MSG_DONTWAIT);
    if (k > 0) {
      c.in.append(scratch_.get(), static_cast<size_t>(k));
      c.lastMoved = now_;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An idle connection keeps no buffer.
      if (c.in.empty()) std::string().swap(c.in);
      Watch(c, EPOLLIN);
      return Progress::kWait;
    }
    Close(c);
    return Progress::kGone;
  }
}

void TestServers::Loop::Log(const Conn& c, int status, const std::string& note) {
  std::string line = c.head.method + " " + MaskTarget(c.head.target) + " " + std::to_string(status);
  if (!note.empty()) line += " " + note;
  s_->log_->Add("test " + *c.address, line);
}

void TestServers::Loop::Reply(Conn& c, int status, const std::string& body, bool close) {
  c.out = ResponseHead(status, body.size(), close) + body;
  c.outDone = 0;
  c.fileLeft = 0;
  c.logAfterSend = false;
  c.then = close ? Then::kClose : Then::kNextRequest;
  c.phase = Phase::kSend;
  c.lastMoved = now_;
}

void TestServers::Loop::ReplyAndLinger(Conn& c, int status, const std::string& body) {
  Reply(c, status, body, true);
  c.then = Then::kLinger;
}

void TestServers::Loop::SwitchReply(Conn& c, const std::string& status, const std::string& note,
                                    bool close) {
  int code = std::stoi(status);
  Log(c, code, note);
  Reply(c, code, std::string(StatusText(code)) + "\n", close);
}

void TestServers::Loop::Handle(Conn& c) {
  const RequestHead& h = c.head;
  bool hasBody = h.chunked || h.contentLength > 0;
  if (h.path == "/front/upload.cgi") return Upload(c);
  bool keep = h.keepAlive && !hasBody;  // a body we do not read ends the connection
  if (h.path != "/front/0k" && h.path != "/front/k") {
    Log(c, 404);
    return Reply(c, 404, "Not Found\n", !keep);
  }
  if (h.method != "GET") {
    Log(c, 405);
    return Reply(c, 405, "Method Not Allowed\n", true);
  }
  if (hasBody) {
    Log(c, 400, "body on GET");
    return Reply(c, 400, "Bad Request\n", true);
  }
  if (h.path == "/front/k") return Download(c);
  auto delay = s_->config_.probeDelayMs.find(*c.address);
  if (delay != s_->config_.probeDelayMs.end() && delay->second > 0) {
    c.phase = Phase::kDelay;
    SetTimer(c, now_ + std::chrono::milliseconds(delay->second));
    return;
  }
  Probe(c);
}

void TestServers::Loop::Probe(Conn& c) {
  if (std::string status = Fail("probe_status"); !status.empty()) {
    return SwitchReply(c, status, "(switch)", !c.head.keepAlive);
  }
  Log(c, 200);
  Reply(c, 200, "", !c.head.keepAlive);
}

void TestServers::Loop::Download(Conn& c) {
  if (std::string status = Fail("download_status"); !status.empty()) {
    return SwitchReply(c, status, "(switch)", !c.head.keepAlive);
  }
  const uint64_t size = s_->config_.downloadSize;
  const bool cut = Fail("download_close_mid_body") == "1";
  c.out = ResponseHead(200, size, !c.head.keepAlive || cut, "application/octet-stream");
  c.outDone = 0;
  c.fileLeft = cut ? size / 2 : size;
  c.fileOffset = 0;
  c.logAfterSend = true;
  c.sentNote = cut ? "closed after " + std::to_string(c.fileLeft) + " bytes (switch)"
                   : std::to_string(size) + " bytes";
  c.failedNote = cut ? c.sentNote : "client went away";
  c.then = !cut && c.head.keepAlive ? Then::kNextRequest : Then::kClose;
  c.phase = Phase::kSend;
  c.lastMoved = now_;
}

void TestServers::Loop::Upload(Conn& c) {
  const RequestHead& h = c.head;
  if (h.method != "POST") {
    Log(c, 405);
    return Reply(c, 405, "Method Not Allowed\n", true);
  }
  if (!s_->credentials_->IsLiveTempKey(QueryValue(h.query, "key"))) {
    Log(c, 403, "unknown or expired key");
    return ReplyAndLinger(c, 403, "Forbidden\n");
  }
  if (!h.chunked && !h.hasLength) {
    Log(c, 411);
    return ReplyAndLinger(c, 411, "Length Required\n");
  }
  if (std::string refuse = Fail("upload_refuse_status"); !refuse.empty()) {
    // Answers before reading the body and closes at once, the unread body
    // and all: the client's next send fails with a reset.
    return SwitchReply(c, refuse, "before the body, closed (switch)", true);
  }
  c.uploadStatus = Fail("upload_status");
  if (!c.uploadStatus.empty() && h.expectContinue) {
    // The client waits for our word before sending: answering now spares it the body.
    int code = std::stoi(c.uploadStatus);
    Log(c, code, "(switch)");
    return ReplyAndLinger(c, code, std::string(StatusText(code)) + "\n");
  }
  c.chunked = h.chunked;
  c.count = 0;
  c.left = h.contentLength;
  c.chunks = ChunkedBody();
  c.lastMoved = now_;
  // What arrived with the head is the body's start.
  std::string early;
  early.swap(c.in);
  if (!c.chunked) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(c.left, early.size()));
    TakeBody(c, early.data(), take);
    c.in.assign(early, take);
  } else {
    TakeBody(c, early.data(), early.size());
  }
  if (h.expectContinue) {
    c.out = "HTTP/1.1 100 Continue\r\n\r\n";
    c.outDone = 0;
    c.fileLeft = 0;
    c.logAfterSend = false;
    c.then = Then::kBody;
    c.phase = Phase::kSend;
    return;
  }
  c.phase = Phase::kBody;
}

void TestServers::Loop::TakeBody(Conn& c, const char* p, size_t n) {
  if (!c.chunked) {
    c.left -= n;
    c.count += n;
    return;
  }
  size_t used = c.chunks.Feed(p, n);
  // Past the body's end: the next request's first bytes.
  if (used < n) c.in.append(p + used, n - used);
}

TestServers::Loop::Progress TestServers::Loop::Drain(Conn& c) {
  const uint64_t bps = s_->config_.paceUploadBps;
  uint64_t budget = kDrainBudget;
  for (;;) {
    if (c.chunked ? c.chunks.done() || c.chunks.failed() : c.left == 0) return BodyEnded(c);
    if (budget == 0) {
      Watch(c, EPOLLIN);
      return Progress::kWait;
    }
    ssize_t k = 0;
    if (bps) {
      if (now_ < c.paceDue) {
        SetTimer(c, c.paceDue);
        Watch(c, 0);
        return Progress::kWait;
      }
      // Small reads, about 10 ms of the pace each, keep the rate even; the
      // wait after each read holds the average at the configured rate from
      // the first byte on.
      size_t step = static_cast<size_t>(std::clamp<uint64_t>(bps / 8 / 100, 1024, 16384));
      if (!c.chunked) step = static_cast<size_t>(std::min<uint64_t>(step, c.left));
      if (c.pacedBytes == 0) c.paceStart = now_;
      k = recv(c.fd, scratch_.get(), step, MSG_DONTWAIT);
      if (k > 0) {
        c.pacedBytes += static_cast<uint64_t>(k);
        c.paceDue = c.paceStart + std::chrono::microseconds(c.pacedBytes * 8 * 1000000 / bps);
        TakeBody(c, scratch_.get(), static_cast<size_t>(k));
      }
    } else if (c.chunked && c.chunks.pendingData() < kSmallChunkData) {
      k = recv(c.fd, scratch_.get(), c.chunks.pendingData() + kChunkLineRoom, MSG_DONTWAIT);
      if (k > 0) TakeBody(c, scratch_.get(), static_cast<size_t>(k));
    } else {
      // Most of a large chunk, or of a sized body, is dropped inside the
      // kernel, without a copy.
      uint64_t want = std::min(c.chunked ? c.chunks.pendingData() : c.left, budget);
      ploz::ErrorOr<uint64_t> r = ploz::ReceiveDiscarding(c.fd, want, false);
      if (!r.ok()) {
        if (r.error().Is(ploz::ErrorCode::kWouldBlock)) {
          Watch(c, EPOLLIN);
          return Progress::kWait;
        }
        return BodyFailed(c, "body broke off");
      }
      k = static_cast<ssize_t>(r.value());
      if (k > 0) {
        if (c.chunked) {
          c.chunks.Skip(r.value());
        } else {
          c.left -= r.value();
          c.count += r.value();
        }
      }
    }
    if (k > 0) {
      budget -= std::min<uint64_t>(budget, static_cast<uint64_t>(k));
      c.lastMoved = now_;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch(c, EPOLLIN);
      return Progress::kWait;
    }
    return BodyFailed(c, "body broke off");
  }
}

TestServers::Loop::Progress TestServers::Loop::BodyFailed(Conn& c, const std::string& error) {
  uint64_t count = c.chunked ? c.chunks.dataBytes() : c.count;
  SetTimer(c, kNever);
  Log(c, 400, error + " after " + std::to_string(count) + " bytes");
  if (error == "malformed chunked body") {
    Reply(c, 400, "Bad Request\n", true);
    return Progress::kAgain;
  }
  Close(c);
  return Progress::kGone;
}

TestServers::Loop::Progress TestServers::Loop::BodyEnded(Conn& c) {
  if (c.chunked && c.chunks.failed()) return BodyFailed(c, "malformed chunked body");
  const std::string count = std::to_string(c.chunked ? c.chunks.dataBytes() : c.count);
  const bool close = !c.head.keepAlive;
  if (!c.uploadStatus.empty()) {
    SwitchReply(c, c.uploadStatus, count + " bytes (switch)", close);
  } else if (auto reply = s_->config_.fail.find("upload_reply"); reply != s_->config_.fail.end()) {
    Log(c, 200, count + " bytes, reply replaced (switch)");
    Reply(c, 200, reply->second, close);
  } else {
    Log(c, 200, count + " bytes");
    Reply(c, 200, "ok " + count + " bytes uploaded.", close);
  }
  return Progress::kAgain;
}

TestServers::Loop::Progress TestServers::Loop::Send(Conn& c) {
  uint64_t budget = kSendBudget;
  while (c.outDone < c.out.size() || c.fileLeft > 0) {
    ssize_t k = 0;
    if (c.outDone < c.out.size()) {
      k = send(c.fd, c.out.data() + c.outDone, c.out.size() - c.outDone,
               MSG_NOSIGNAL | MSG_DONTWAIT | (c.fileLeft ? MSG_MORE : 0));
      if (k > 0) c.outDone += static_cast<size_t>(k);
    } else {
      if (budget == 0) {
        Watch(c, EPOLLOUT);
        return Progress::kWait;
      }
      // The body is the filler file over and over, straight from its pages.
      off_t offset = static_cast<off_t>(c.fileOffset);
      size_t want =
          static_cast<size_t>(std::min({c.fileLeft, s_->fillerSize_ - c.fileOffset, budget}));
      k = sendfile(c.fd, s_->fillerFd_, &offset, want);
      if (k > 0) {
        c.fileLeft -= static_cast<uint64_t>(k);
        c.fileOffset = (c.fileOffset + static_cast<uint64_t>(k)) % s_->fillerSize_;
        budget -= std::min<uint64_t>(budget, static_cast<uint64_t>(k));
      }
    }
    if (k > 0) {
      c.lastMoved = now_;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch(c, EPOLLOUT);
      return Progress::kWait;
    }
    if (c.logAfterSend) Log(c, 200, c.failedNote);
    Close(c);
    return Progress::kGone;
  }
  return Sent(c);
}

TestServers::Loop::Progress TestServers::Loop::Sent(Conn& c) {
  c.out.clear();
  if (c.logAfterSend) Log(c, 200, c.sentNote);
  c.logAfterSend = false;
  c.lastMoved = now_;
  switch (c.then) {
    case Then::kNextRequest:
      c.phase = Phase::kHead;
      return Progress::kAgain;
    case Then::kBody:
      c.phase = Phase::kBody;
      return Progress::kAgain;
    case Then::kLinger:
      shutdown(c.fd, SHUT_WR);
      c.phase = Phase::kLinger;
      c.lingerEnd = now_ + kLingerTime;
      return Progress::kAgain;
    case Then::kClose:
      break;
  }
  Close(c);
  return Progress::kGone;
}

TestServers::Loop::Progress TestServers::Loop::Linger(Conn& c) {
  uint64_t budget = kDrainBudget;
  while (budget > 0) {
    if (now_ >= c.lingerEnd) break;
    ploz::ErrorOr<uint64_t> r = ploz::ReceiveDiscarding(c.fd, 1 << 20, false);
    if (r.ok() && r.value() > 0) {
      budget -= std::min(budget, r.value());
      c.lastMoved = now_;
      continue;
    }
    if (!r.ok() && r.error().Is(ploz::ErrorCode::kWouldBlock)) {
      SetTimer(c, std::min(c.lastMoved + kLingerSilence, c.lingerEnd));
      Watch(c, EPOLLIN);
      return Progress::kWait;
    }
    break;  // the client closed, or the connection failed
  }
  if (budget == 0 && now_ < c.lingerEnd) {
    Watch(c, EPOLLIN);
    return Progress::kWait;
  }
  Close(c);
  return Progress::kGone;
}

}  // namespace standin
