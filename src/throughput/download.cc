#include "throughput/download.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "api/http_client.h"
#include "api/request_tag.h"
#include "base/mutex.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "core/server_address.h"
#include "core/trace_log.h"
#include "platform/bulk_socket.h"
#include "throughput/adaptive_span.h"
#include "throughput/open_sockets.h"
#include "throughput/stoppable_transfer.h"
#include "throughput/stream_count.h"
#include "throughput/stream_handle.h"

namespace ploz {
namespace {

// libcurl's receive buffer, the one scratch buffer of a request. A body
// that libcurl reads itself (a coded one, or its first bytes) arrives in
// reads of at most this size; at loopback and LAN rates small reads cost
// more in system calls than the data cost to copy.
constexpr long kReceiveBufferSize = 256 * 1024;

// How long a body read in the kernel waits for data before it looks at the
// stop flag again.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);
// Bytes dropped per read in the kernel: the counters move at least this
// often, and the size makes no measurable difference to the cost.
constexpr uint64_t kDiscardChunk = 1 << 20;

// A stream asks the kernel to wake it only once a span of data has arrived
// (see AdaptiveSpan): waking for every few segments cost the client more
// than the data did.
constexpr uint64_t kMinWakeSpan = 16 * 1024;
constexpr uint64_t kMaxWakeSpan = 256 * 1024;

class WakeSpan {
 public:
  // Before each wait for data; left is what the body still has to bring,
  // so the last wait of a body is never for more than will come.
  void Next(int fd, uint64_t left) {
    const uint64_t want = std::min(span_.Next(), left);
    if (want != set_ && SetWakeThreshold(fd, static_cast<uint32_t>(want))) set_ = want;
  }

 private:
  AdaptiveSpan span_{kMinWakeSpan, kMaxWakeSpan, kMinWakeSpan};
  uint64_t set_ = 1;  // the kernel's default: wake for any data
};

// The counting reader around one response body. libcurl reads the response
// head and hands over the first body bytes; where the body's bytes on the
// wire are exactly the bytes to count, the rest is then dropped inside the
// kernel without a copy (Drain), and libcurl only ever sees its first read.
struct PassThru {
  DownloadRun* run;
  int64_t threadid;
  CURL* easy;
  bool headSeen = false;  // a final response head other than a redirect has arrived
  HttpHeadReader head{};  // every head of this connection, as received
  bool drainTried = false;
  uint64_t delivered = 0;  // body bytes libcurl handed over
  uint64_t ownBefore = 0;  // the stream's own count before this request
  OpenSockets sockets{};
};

bool Stopped(const PassThru* p) {
  if (!p->run->monitorExited.load(std::memory_order_acquire)) return false;
  TraceInfo("ploz", "DownloadReader", "Exit signal received");
  TraceInfo("ploz", "DownloadReader", "Cancelling request");
  return true;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Takes over the socket to read the rest of the body. False, with nothing
// read or counted, when the transfer is not one whose remaining bytes can be
// told from the socket alone: then libcurl goes on as usual. True once the
// body ended, broke off or the stop flag went up; every byte of the
// response libcurl or the kernel took in is counted by then.
struct PlainBody {
  curl_socket_t fd;
  uint64_t length;
};

// The socket and the body's length when the rest of the connection carries
// this request's body and nothing else: a plain HTTP/1.x response with a
// length, on a connection of its own, with no coding and no redirect.
std::optional<PlainBody> PlainBodyOf(PassThru* p) {
  // A transfer or content coding makes the wire bytes differ from the body's.
  if (!p->headSeen || p->head.coded()) return std::nullopt;
  curl_off_t length = -1;
  long redirects = 0, version = 0;
  const char* scheme = nullptr;
  if (curl_easy_getinfo(p->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      curl_easy_getinfo(p->easy, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK ||
      curl_easy_getinfo(p->easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      curl_easy_getinfo(p->easy, CURLINFO_SCHEME, &scheme) != CURLE_OK) {
    return std::nullopt;
  }
  const std::optional<curl_socket_t> socket = p->sockets.Only();
  if (length < 0 || redirects != 0 || !socket || !scheme || !IEquals(scheme, "http") ||
      (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1)) {
    return std::nullopt;
  }
  return PlainBody{*socket, static_cast<uint64_t>(length)};
}

bool Drain(PassThru* p, const std::optional<PlainBody>& plain) {
  if (!plain) return false;
  const curl_socket_t fd = plain->fd;
  std::optional<uint64_t> consumed = SocketBytesConsumed(fd);
  const uint64_t total = plain->length;
  const uint64_t headBytes = p->head.bytes();
  if (!consumed || *consumed < headBytes + p->delivered) return false;
  // Body bytes libcurl read but has not handed over yet.
  const uint64_t held = *consumed - headBytes - p->delivered;
  if (p->delivered + held >= total) return false;  // all in libcurl's hands already
  uint64_t left = total - p->delivered - held;

  CounterList& counter = p->run->threadBytesTotal;
  counter.Add(p->threadid, held);
  WakeSpan wake;
  while (left > 0 && !Stopped(p)) {
    const ErrorOr<uint64_t> k = DiscardQueued(fd, std::min(left, kDiscardChunk));
    if (k.ok() && k.value() > 0) {
      counter.Add(p->threadid, k.value());
      left -= k.value();
    } else if (!k.ok() && k.error().Is(ErrorCode::kWouldBlock)) {
      wake.Next(fd, left);
      WaitReadable(fd, kStopCheckInterval);
    } else {
      TraceInfo("ploz", "DownloadReader",
                "Body broke off with " + std::to_string(left) + " bytes to go");
      break;  // the peer ended early or the connection failed
    }
  }
  return true;
}

size_t Read(char*, size_t size, size_t n, void* userp) {
  auto* p = static_cast<PassThru*>(userp);
  size_t len = size * n;
  p->run->threadBytesTotal.Add(p->threadid, len);
  p->delivered += len;
  if (Stopped(p)) return CURL_WRITEFUNC_ERROR;  // cancels the transfer
  if (!p->drainTried) {
    p->drainTried = true;
    const std::optional<PlainBody> plain = PlainBodyOf(p);
    // What this connection carries is now known: the monitor counts it from
    // the kernel, everything received after the heads up to the body's
    // length.
    if (plain) {
      const WireShape shape{.before = p->head.bytes(), .body = plain->length};
      p->run->tallies[p->threadid].Follow(plain->fd, p->ownBefore, shape);
    }
    // The body is read to its end already: ending the transfer here stops
    // libcurl from waiting for bytes that were dropped.
    if (Drain(p, plain)) return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Tells a failure before the response head (fatal) from a body that broke
// off (the stream just goes on), and keeps what Drain needs to know of the
// heads.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* p = static_cast<PassThru*>(userp);
  switch (p->head.TakeLine(std::string_view(data, size * n))) {
    case HttpHeadReader::Line::kStatus:
      p->headSeen = false;
      break;
    case HttpHeadReader::Line::kFinalEnd: {
      // A redirect's head is followed by another; a code that is no code
      // is no answer.
      const long status = p->head.status();
      p->headSeen = status != 0 && (status < 300 || status >= 400);
      break;
    }
    default:
      break;
  }
  return size * n;
}

// The request tag starts with Postkey, which never appears in output.
std::string DisplayTag(const std::string& tag, const std::string& postkey) {
  if (!postkey.empty() && tag.starts_with(postkey)) {
    return std::string(kMasked) + tag.substr(postkey.size());
  }
  return tag;
}

}  // namespace

std::shared_ptr<DownloadRun> runDownloaders(PlozAppRuntime& R) {
  std::vector<VirtualServer> plan;
  {
    MutexLock lock(R.serversMu);
    plan = R.APIServerlist.VirtualServers;
  }
  const UserFlags& flags = R.Flags();
  StreamCount count = CountStreams(flags.DownloadStreams, flags.TotalStreams,
                                   flags.DownloadStreamsPerServer, plan.size());
  LogAdd(R, "Download streams limit set to " + std::to_string(count.requested));

  // Counters only for the streams that run: the limit can be far larger.
  auto run = std::make_shared<DownloadRun>(R, count.started);
  for (int64_t i = 0; i < count.started; ++i) {
    const VirtualServer& vs = plan[i];
    LogAdd(R, "Thread id = " + std::to_string(i + 1) + " Using server " + vs.Long_addr +
                  " ip = " + vs.Server + " for Download test");
    // A stream that cannot start fails as one that cannot connect does; the
    // ones after it would fail the same way.
    if (auto err = StartDetached(DownloadThreadV2, vs.Server, i + 1, run)) {
      run->failure.Keep(Error("Download stream " + std::to_string(i + 1) + ": " + err->message()));
      break;
    }
  }
  return run;
}

void DownloadThreadV2(const std::string& url, int64_t identifier,
                      std::shared_ptr<DownloadRun> run) {
  PlozAppRuntime& R = run->R;
  const std::string userAgent = R.UserAgent;
  const AddressFamily family = TestFamily(R.Flags());
  for (;;) {
    const std::string tag = AddAdditionalQueryStrings(R);
    const std::string full = TestServerURL(url, "/front/k?c=" + tag);
    const std::string shown = TestServerURL(url, "/front/k?c=" + DisplayTag(tag, R.Postkey));

    // The body's record outlives the handle, whose socket callbacks report
    // to it up to the cleanup.
    PassThru body{.run = run.get(),
                  .threadid = identifier,
                  .easy = nullptr,
                  .ownBefore = run->threadBytesTotal.Load(identifier)};
    CurlList headers;
    CurlEasy owner(curl_easy_init());
    CURL* const easy = owner.get();
    if (!easy) {
      run->failure.Keep(Error(HttpErrorText("GET", shown, CURLE_FAILED_INIT)));
      return;
    }
    body.easy = easy;
    SetUpStreamHandle(easy, headers, userAgent, family);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Read);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &body);
    body.sockets.Attach(easy, &run->tallies[identifier]);
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, full.c_str());
    // The stop flag ends the transfer whatever it waits for: a head that
    // never comes, the next chunk of a body libcurl decodes itself.
    if (rc == CURLE_OK) rc = PerformUntilStopped(easy, run->monitorExited);
    // The connection closes before the outcome is reported.
    owner.reset();

    // Once the flag is up, a transfer that failed was most likely ended by
    // it: nothing to report.
    const bool stopped = run->monitorExited.load(std::memory_order_acquire);
    if (rc != CURLE_OK && !body.headSeen && !stopped) {
      run->failure.Keep(Error(HttpErrorText("GET", shown, rc)));
      return;
    }
    if (stopped) {
      TraceInfo("ploz", "DownloadThreadV2", "Exiting");
      return;
    }
  }
}

}  // namespace ploz
