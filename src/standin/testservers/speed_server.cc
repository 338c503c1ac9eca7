#include "standin/testservers/speed_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "standin/serving/net.h"
#include "standin/serving/status_text.h"

namespace standin {
namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxConnections = 1024;
constexpr size_t kPooledBuffers = 64;
constexpr uint64_t kFillerMax = 4 * 1048576;
constexpr int kIdleSeconds = 30;
constexpr int kSendTimeoutSeconds = 60;

using Clock = std::chrono::steady_clock;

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

}  // namespace

// One accepted connection; requests are served one after another.
class TestServers::Connection {
 public:
  Connection(TestServers* s, int fd, std::string address)
      : s_(s), fd_(fd), address_(std::move(address)) {}
  void Serve();

 private:
  // Each handler returns whether the connection may carry another request.
  bool Handle(const RequestHead& h);
  bool Probe(const RequestHead& h);
  bool Download(const RequestHead& h);
  bool Upload(const RequestHead& h);
  // Answers with a short text body; the connection is closed when close is set.
  bool Reply(int status, const std::string& body, bool close);
  // Answers, stops sending and reads what the client still sends for a
  // moment, so that it sees the answer rather than a reset.
  bool ReplyAndLinger(int status, const std::string& body);
  // Reads the request body and drops it; false when it broke off or was malformed.
  bool DrainBody(const RequestHead& h, uint64_t* count, std::string* error);
  ssize_t RecvPaced(size_t max);
  void Log(const RequestHead& h, int status, const std::string& note = "");
  std::string Fail(const char* name) const {
    auto it = s_->config_.fail.find(name);
    return it == s_->config_.fail.end() ? "" : it->second;
  }

  TestServers* s_;
  int fd_;
  std::string address_;
  char* buf_ = nullptr;
  size_t have_ = 0;  // unread bytes at the start of buf_
  Clock::time_point paceStart_;
  uint64_t pacedBytes_ = 0;
};

TestServers::TestServers(TestServerConfig config, Credentials* credentials, RequestLog* log)
    : config_(std::move(config)), credentials_(credentials), log_(log) {}

TestServers::~TestServers() {
  Stop();
  if (fillerFd_ >= 0) close(fillerFd_);
}

std::optional<ploz::Error> TestServers::Start(int port) {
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
  std::optional<ploz::Error> err;
  for (int attempt = 0; attempt < 20; ++attempt) {
    int p = port;
    for (const auto& addr : config_.addresses) {
      int fd = -1;
      err = ListenTcp(addr, p, rcvbuf, &fd);
      if (err) break;
      if (p == 0) p = BoundPort(fd);
      listeners_.emplace_back(fd, addr);
    }
    if (!err) {
      port_ = p;
      for (auto& [fd, addr] : listeners_) {
        acceptors_.emplace_back(&TestServers::AcceptLoop, this, fd, addr);
      }
      return std::nullopt;
    }
    CloseListeners();
    // A free port on the first address may be taken on another; try a new one.
    if (port != 0 || !err->Is(ploz::ErrorCode::kAddressInUse)) break;
  }
  return err;
}

void TestServers::CloseListeners() {
  for (auto& [fd, addr] : listeners_) close(fd);
  listeners_.clear();
}

void TestServers::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && acceptors_.empty()) return;
    stopping_ = true;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  for (auto& [fd, addr] : listeners_) shutdown(fd, SHUT_RDWR);
  for (auto& t : acceptors_) t.join();
  acceptors_.clear();
  CloseListeners();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return open_.empty(); });
}

bool TestServers::Sleep(int64_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void TestServers::AcceptLoop(int listenFd, const std::string& address) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or stopping: back off instead of spinning.
      if (!Sleep(100)) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || open_.size() >= kMaxConnections) {
        close(fd);
        continue;
      }
      open_.insert(fd);
    }
    std::thread([this, fd, address] {
      Connection(this, fd, address).Serve();
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(fd);
      close(fd);
      cv_.notify_all();
    }).detach();
  }
}

void TestServers::Connection::Serve() {
  {
    ploz::MutexLock lock(s_->buffersMu_);
    if (!s_->buffers_.empty()) {
      buf_ = s_->buffers_.back().release();
      s_->buffers_.pop_back();
    }
  }
  std::unique_ptr<char[]> owned(buf_ ? buf_ : new char[kBufferSize]);
  buf_ = owned.get();
  SetTimeouts(fd_, kIdleSeconds, kSendTimeoutSeconds);
  if (s_->config_.paceDownloadBps) SetPacingRate(fd_, s_->config_.paceDownloadBps / 8);

  for (;;) {
    size_t headLen = 0, end = 0;
    while ((end = FindHeadEnd(buf_, have_, &headLen)) == 0) {
      if (have_ >= kMaxHead) {
        Reply(431, "Request Header Fields Too Large\n", true);
        s_->log_->Add("test " + address_, "oversized request head 431");
        goto done;
      }
      ssize_t k = recv(fd_, buf_ + have_, kMaxHead - have_, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) goto done;
      have_ += static_cast<size_t>(k);
    }
    {
      RequestHead h;
      std::optional<ploz::Error> err = ParseRequestHead(std::string_view(buf_, headLen), &h);
      memmove(buf_, buf_ + end, have_ - end);
      have_ -= end;
      if (err) {
        s_->log_->Add("test " + address_, "bad request (" + err->message() + ") 400");
        Reply(400, "Bad Request\n", true);
        break;
      }
      if (!Handle(h)) break;
    }
  }
done:
  ploz::MutexLock lock(s_->buffersMu_);
  // Keep enough for the usual number of streams; a burst's extras go back.
  if (s_->buffers_.size() < kPooledBuffers) s_->buffers_.push_back(std::move(owned));
}

void TestServers::Connection::Log(const RequestHead& h, int status, const std::string& note) {
  std::string line = h.method + " " + MaskTarget(h.target) + " " + std::to_string(status);
  if (!note.empty()) line += " " + note;
  s_->log_->Add("test " + address_, line);
}

bool TestServers::Connection::Reply(int status, const std::string& body, bool close) {
  std::string r = ResponseHead(status, body.size(), close) + body;
  return SendAll(fd_, r.data(), r.size()) && !close;
}

bool TestServers::Connection::ReplyAndLinger(int status, const std::string& body) {
  Reply(status, body, true);
  shutdown(fd_, SHUT_WR);
  timeval tv{0, 200000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until && RecvDiscard(fd_, 1 << 20) > 0) {
  }
  return false;
}

bool TestServers::Connection::Handle(const RequestHead& h) {
  bool hasBody = h.chunked || h.contentLength > 0;
  if (h.path == "/front/upload.cgi") return Upload(h);
  bool keep = h.keepAlive && !hasBody;  // a body we do not read ends the connection
  if (h.path != "/front/0k" && h.path != "/front/k") {
    Log(h, 404);
    return Reply(404, "Not Found\n", !keep);
  }
  if (h.method != "GET") {
    Log(h, 405);
    return Reply(405, "Method Not Allowed\n", true);
  }
  if (hasBody) {
    Log(h, 400, "body on GET");
    return Reply(400, "Bad Request\n", true);
  }
  return h.path == "/front/0k" ? Probe(h) : Download(h);
}

bool TestServers::Connection::Probe(const RequestHead& h) {
  auto delay = s_->config_.probeDelayMs.find(address_);
  if (delay != s_->config_.probeDelayMs.end() && !s_->Sleep(delay->second)) return false;
  std::string status = Fail("probe_status");
  if (!status.empty()) {
    int code = std::stoi(status);
    Log(h, code, "(switch)");
    return Reply(code, std::string(StatusText(code)) + "\n", !h.keepAlive);
  }
  Log(h, 200);
  return Reply(200, "", !h.keepAlive);
}

bool TestServers::Connection::Download(const RequestHead& h) {
  std::string status = Fail("download_status");
  if (!status.empty()) {
    int code = std::stoi(status);
    Log(h, code, "(switch)");
    return Reply(code, std::string(StatusText(code)) + "\n", !h.keepAlive);
  }
  uint64_t size = s_->config_.downloadSize;
  bool cut = Fail("download_close_mid_body") == "1";
  std::string head = ResponseHead(200, size, !h.keepAlive || cut, "application/octet-stream");
  if (!SendAll(fd_, head.data(), head.size(), true)) return false;
  uint64_t send = cut ? size / 2 : size;
  bool ok = SendFromFile(fd_, s_->fillerFd_, s_->fillerSize_, send);
  Log(h, 200,
      cut ? "closed after " + std::to_string(send) + " bytes (switch)"
          : (ok ? std::to_string(size) + " bytes" : "client went away"));
  return ok && !cut && h.keepAlive;
}

ssize_t TestServers::Connection::RecvPaced(size_t max) {
  uint64_t bps = s_->config_.paceUploadBps;
  if (bps == 0) {
    for (;;) {
      ssize_t k = recv(fd_, buf_ + have_, std::min(max, kBufferSize - have_), 0);
      if (k < 0 && errno == EINTR) continue;
      return k;
    }
  }
  if (pacedBytes_ == 0) paceStart_ = Clock::now();
  // Small reads, about 10 ms of the pace each, keep the rate even; the
  // sleep after each read holds the average at the configured rate from the
  // first byte on.
  const size_t step = static_cast<size_t>(std::clamp<uint64_t>(bps / 8 / 100, 1024, 16384));
  ssize_t k = recv(fd_, buf_ + have_, std::min<size_t>({max, kBufferSize - have_, step}), 0);
  if (k <= 0) return k;
  pacedBytes_ += static_cast<uint64_t>(k);
  auto due = paceStart_ + std::chrono::microseconds(pacedBytes_ * 8 * 1000000 / bps);
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
  if (wait.count() > 0 && !s_->Sleep(wait.count())) return -1;
  return k;
}

bool TestServers::Connection::DrainBody(const RequestHead& h, uint64_t* count, std::string* error) {
  bool paced = s_->config_.paceUploadBps != 0;
  if (!h.chunked) {
    uint64_t left = h.contentLength;
    uint64_t take = std::min<uint64_t>(left, have_);
    memmove(buf_, buf_ + take, have_ - take);
    have_ -= static_cast<size_t>(take);
    left -= take;
    *count = take;
    while (left > 0) {
      ssize_t k = paced ? RecvPaced(static_cast<size_t>(std::min<uint64_t>(left, kBufferSize)))
                        : RecvDiscard(fd_, static_cast<size_t>(std::min<uint64_t>(left, 1 << 24)));
      if (k <= 0) {
        *error = "body broke off";
        return false;
      }
      left -= static_cast<uint64_t>(k);
      *count += static_cast<uint64_t>(k);
    }
    return true;
  }
  ChunkedBody body;
  size_t used = body.Feed(buf_, have_);
  memmove(buf_, buf_ + used, have_ - used);
  have_ -= used;
  while (!body.done() && !body.failed()) {
    uint64_t pending = body.pendingData();
    if (!paced && pending > 65536) {
      // Most of a large chunk can be dropped inside the kernel, without a copy.
      ssize_t k = RecvDiscard(fd_, static_cast<size_t>(std::min<uint64_t>(pending, 1 << 24)));
      if (k <= 0) break;
      body.Skip(static_cast<uint64_t>(k));
      continue;
    }
    ssize_t k = RecvPaced(kBufferSize);
    if (k <= 0) break;
    have_ += static_cast<size_t>(k);
    used = body.Feed(buf_, have_);
    memmove(buf_, buf_ + used, have_ - used);
    have_ -= used;
  }
  *count = body.dataBytes();
  if (body.done()) return true;
  *error = body.failed() ? "malformed chunked body" : "body broke off";
  return false;
}

bool TestServers::Connection::Upload(const RequestHead& h) {
  if (h.method != "POST") {
    Log(h, 405);
    return Reply(405, "Method Not Allowed\n", true);
  }
  if (!s_->credentials_->IsLiveTempKey(QueryValue(h.query, "key"))) {
    Log(h, 403, "unknown or expired key");
    return ReplyAndLinger(403, "Forbidden\n");
  }
  if (!h.chunked && !h.hasLength) {
    Log(h, 411);
    return ReplyAndLinger(411, "Length Required\n");
  }
  if (std::string refuse = Fail("upload_refuse_status"); !refuse.empty()) {
    // Answers before reading the body and closes at once, the unread body
    // and all: the client's next send fails with a reset.
    int code = std::stoi(refuse);
    Log(h, code, "before the body, closed (switch)");
    Reply(code, std::string(StatusText(code)) + "\n", true);
    return false;
  }
  std::string status = Fail("upload_status");
  if (!status.empty() && h.expectContinue) {
    // The client waits for our word before sending: answering now spares it the body.
    int code = std::stoi(status);
    Log(h, code, "(switch)");
    return ReplyAndLinger(code, std::string(StatusText(code)) + "\n");
  }
  if (h.expectContinue) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!SendAll(fd_, kContinue, sizeof kContinue - 1)) return false;
  }
  uint64_t count = 0;
  std::string error;
  if (!DrainBody(h, &count, &error)) {
    Log(h, 400, error + " after " + std::to_string(count) + " bytes");
    if (error == "malformed chunked body") Reply(400, "Bad Request\n", true);
    return false;
  }
  if (!status.empty()) {
    int code = std::stoi(status);
    Log(h, code, std::to_string(count) + " bytes (switch)");
    return Reply(code, std::string(StatusText(code)) + "\n", !h.keepAlive);
  }
  auto reply = s_->config_.fail.find("upload_reply");
  if (reply != s_->config_.fail.end()) {
    Log(h, 200, std::to_string(count) + " bytes, reply replaced (switch)");
    return Reply(200, reply->second, !h.keepAlive);
  }
  Log(h, 200, std::to_string(count) + " bytes");
  return Reply(200, "ok " + std::to_string(count) + " bytes uploaded.", !h.keepAlive);
}

}  // namespace standin
