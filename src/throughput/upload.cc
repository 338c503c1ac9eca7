#include "throughput/upload.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "api/http_client.h"
#include "base/mutex.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "core/server_address.h"
#include "core/trace_log.h"
#include "platform/bulk_socket.h"
#include "platform/socket_peek.h"
#include "throughput/adaptive_span.h"
#include "throughput/chunked_filler.h"
#include "throughput/open_sockets.h"
#include "throughput/stoppable_transfer.h"
#include "throughput/stream_count.h"

namespace ploz {
namespace {

// The filler block every upload body repeats: "ABCDEFGHIJ" over and over.
// A constant, so streams of an earlier test may go on reading it while a
// later test starts.
constexpr size_t dataBlockSizeUpload = 1024;
constexpr std::array<char, dataBlockSizeUpload> dataBlockForUpload = [] {
  std::array<char, dataBlockSizeUpload> block{};
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + i % 10);
  return block;
}();

// Bytes count when the client takes them from the body, so the size of a
// read is also the step in which a stream's counter moves (see
// AdaptiveSpan; a 256 KiB step is a quarter of a second at 8 Mbit/s).
// libcurl's buffer holds the largest read. libcurl asks for the next read
// once the previous one is on its way, so the time between reads is how
// long the connection took to take one.
constexpr size_t kMinRead = 16 * 1024;
constexpr size_t kMaxRead = 256 * 1024;

// The counting reader that is the body of one upload request: the filler
// block, limited to exactly the request's size.
struct ProgressReader {
  uint64_t bytesRead = 0;
  uint64_t remaining = 0;
  int64_t threadid = 0;
  UploadRun* run = nullptr;
  AdaptiveSpan readSize{kMinRead, kMaxRead, 64 * 1024};

  // What SendBody needs to know to take the body over from libcurl.
  CURL* easy = nullptr;
  OpenSockets sockets;
  std::string headOut;   // the request head as it went out
  bool bodyOut = false;  // libcurl has sent body bytes itself
  bool sendTried = false;
  bool bodyEnded = false;  // SendBody ended the body, early or not
  // The status line of an answer SendBody saw arrive before the body's end,
  // in case the transfer breaks before libcurl reads it.
  std::optional<StatusLine> early;
  // The kernel's acknowledged count once connected, before the request:
  // the zero point of what the peer acknowledged of this request.
  std::optional<uint64_t> ackedAtConnect;
  std::optional<uint64_t> writtenAtConnect;  // SocketBytesAckedOrQueued then
};

// How long SendBody waits for room in the socket before it looks at the
// stop flag again.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);
// How long SendBody lets the rest of an answer that has begun to arrive
// come in before it looks again.
constexpr auto kIncompleteAnswerWait = std::chrono::milliseconds(10);
// Unsent bytes a stream leaves queued in its socket (see SendBody).
constexpr uint32_t kUnsentLimit = 128 * 1024;

bool Cancelled(const ProgressReader* p) {
  if (!p->run->monitorExited.load(std::memory_order_acquire)) return false;
  TraceInfo("ploz", "UploadReader", "Exit signal received");
  TraceInfo("ploz", "UploadReader", "Cancelling request");
  return true;
}

enum class Early { kInterimTaken, kIncomplete, kFinal };

// What the server sent while the body is still going out. An interim
// answer asks nothing of a client that sends its body anyway: it is taken
// off the socket so that libcurl never sees it, and the body goes on (ending
// it here would leave a chunk cut short, which a strict server waits out).
// Anything else is the server's answer to the request; its status line is
// kept in case the connection breaks before libcurl reads it.
Early LookAtEarlyAnswer(ProgressReader* p, int fd) {
  char buf[4096];
  const int64_t n = PeekReceived(fd, buf, sizeof buf);
  if (n <= 0) return Early::kFinal;  // closed, failed, or nothing but a hang-up
  HttpHeadReader head;
  head.Feed(std::string_view(buf, static_cast<size_t>(n)));
  if (head.interimBytes() > 0) {
    TakeReceived(fd, buf, head.interimBytes());
    return Early::kInterimTaken;
  }
  if (static_cast<size_t>(n) < sizeof buf && head.MayBeInterim()) {
    return Early::kIncomplete;  // what has come so far may still be an interim head
  }
  if (head.status() >= 200) p->early = StatusLine{head.status(), head.statusText()};
  return Early::kFinal;
}

// Called once the connection is up, before the request goes out.
int OnConnected(void* userp, char*, char*, int, int) {
  auto* p = static_cast<ProgressReader*>(userp);
  p->ackedAtConnect.reset();
  p->writtenAtConnect.reset();
  if (const std::optional<curl_socket_t> fd = p->sockets.Only()) {
    if (std::optional<TcpCarried> c = SocketBytesCarried(*fd)) p->ackedAtConnect = c->acked;
    p->writtenAtConnect = SocketBytesAckedOrQueued(*fd);
  }
  return CURL_PREREQFUNC_OK;
}

// libcurl tells what it put on the wire only through its debug hook.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* p = static_cast<ProgressReader*>(userp);
  if (type == CURLINFO_HEADER_OUT && p->headOut.size() < 65536) p->headOut.append(data, size);
  if (type == CURLINFO_DATA_OUT) p->bodyOut = true;
  return 0;
}

// The socket to write the body to straight from the constant filler, when
// it holds exactly the complete request head so far: libcurl then only adds
// the last chunk and reads the reply. Copying the body into libcurl's
// buffer and from there into the kernel was most of an upload's cost in
// user space. nullopt when that cannot be told; libcurl then sends the body
// itself.
std::optional<curl_socket_t> BodySocket(const ProgressReader* p) {
  const char* scheme = nullptr;
  const std::optional<curl_socket_t> socket = p->sockets.Only();
  if (!socket || p->bodyOut || !p->headOut.ends_with("\r\n\r\n") ||
      curl_easy_getinfo(p->easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme ||
      strcasecmp(scheme, "http") != 0) {
    return std::nullopt;
  }
  // What was written since the request began, told by what the peer
  // acknowledged plus what the socket holds. The kernel's sent total would
  // count a segment twice that the host's own queue dropped (TCP then sends
  // it again as new data): on a slow line behind a full local queue the
  // body would then go through libcurl and count as the socket takes it.
  std::optional<uint64_t> written;
  if (p->writtenAtConnect) {
    const std::optional<uint64_t> now = SocketBytesAckedOrQueued(*socket);
    if (now && *now >= *p->writtenAtConnect) written = *now - *p->writtenAtConnect;
  } else {
    written = SocketBytesWritten(*socket);
  }
  if (!written || *written != p->headOut.size()) return std::nullopt;
  return socket;
}

// How SendBody left the body.
enum class BodySent {
  kNotTaken,   // nothing written: libcurl sends the body itself
  kEnded,      // sent in full, answered early or broken: libcurl ends the
               // body and reads the answer or reports the break
  kCancelled,  // the stop flag went up: the transfer is aborted
};

// Whether the body should stop going out now that the socket is full: the
// server answered before the body's end and so has given up on it.
bool AnsweredWhileFull(ProgressReader* p, curl_socket_t fd) {
  if (WaitWritable(fd, kStopCheckInterval) != Readiness::kPeerSpoke) return false;
  const Early early = LookAtEarlyAnswer(p, fd);
  if (early == Early::kIncomplete) std::this_thread::sleep_for(kIncompleteAnswerWait);
  return early == Early::kFinal;
}

// Writes the whole chunked body to fd, counting the filler as the socket
// takes it.
BodySent WriteBody(ProgressReader* p, curl_socket_t fd) {
  ChunkedFillerSender body(fd, p->remaining);
  while (!body.Done()) {
    if (Cancelled(p)) return BodySent::kCancelled;
    const ErrorOr<uint64_t> k = body.Step();
    if (k.ok() && k.value() > 0) {
      p->run->threadBytesTotal.Add(p->threadid, k.value());
      p->bytesRead += k.value();
      p->remaining -= k.value();
    } else if (!k.ok() && k.error().Is(ErrorCode::kWouldBlock)) {
      if (AnsweredWhileFull(p, fd)) return BodySent::kEnded;
    } else if (!k.ok()) {
      // A broken connection, which libcurl's next send reports; the
      // server may have answered before it broke.
      (void)LookAtEarlyAnswer(p, fd);
      return BodySent::kEnded;
    }
    if (!body.BetweenChunks()) continue;
    // A server reading along may still answer early; libcurl would notice
    // between its sends, so look once a chunk.
    if (WaitWritable(fd, std::chrono::milliseconds(0)) == Readiness::kPeerSpoke &&
        LookAtEarlyAnswer(p, fd) == Early::kFinal) {
      return BodySent::kEnded;
    }
  }
  return BodySent::kEnded;
}

// Takes the body over from libcurl where the socket allows (BodySocket).
BodySent SendBody(ProgressReader* p) {
  const std::optional<curl_socket_t> fd = BodySocket(p);
  if (!fd) return BodySent::kNotTaken;
  // The monitor counts what the peer acknowledged of the body, its chunk
  // framing left out. Where the kernel cannot tell, bytes count once the
  // socket took them; a deep queue of unsent bytes would count them long
  // before they go out, which on a slow link shows as a rate above the
  // link's.
  if (p->ackedAtConnect) {
    const WireShape shape{.acked = true,
                          .before = *p->ackedAtConnect + p->headOut.size(),
                          .body = p->remaining,
                          .chunk = kBodyChunk};
    p->run->tallies[p->threadid].Follow(*fd, p->run->threadBytesTotal.Load(p->threadid), shape);
  }
  LimitUnsentBytes(*fd, kUnsentLimit);
  p->bodyEnded = true;
  return WriteBody(p, *fd);
}

size_t Read(char* buf, size_t size, size_t n, void* userp) {
  auto* p = static_cast<ProgressReader*>(userp);
  if (p->bodyEnded) return 0;
  if (!p->sendTried) {
    p->sendTried = true;
    switch (SendBody(p)) {
      case BodySent::kNotTaken:
        break;
      case BodySent::kEnded:
        return 0;
      case BodySent::kCancelled:
        return CURL_READFUNC_ABORT;
    }
  }
  const uint64_t want = std::min<uint64_t>(size * n, p->readSize.Next());
  size_t len = static_cast<size_t>(std::min(want, p->remaining));
  FillFromBlock(buf, len);
  p->remaining -= len;
  p->bytesRead += len;
  if (Cancelled(p)) {
    p->run->threadBytesTotal.Add(p->threadid, len);
    return CURL_READFUNC_ABORT;
  }
  p->run->threadBytesTotal.Add(p->threadid, len);
  return len;
}

// The reply: its status line and whether the confirmation appears in the
// body. The body is scanned as it arrives, keeping only the tail that a
// confirmation split across two chunks needs, so a server that replies
// with a huge body cannot make the client hold it.
struct Reply {
  HttpHeadReader head;
  std::string statusText;
  long status = 0;
  std::string want;  // "ok <size> bytes uploaded."
  std::string tail;
  bool confirmed = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* r = static_cast<Reply*>(userp);
  // Interim answers are followed by the answer itself.
  if (r->head.TakeLine(std::string_view(data, size * n)) == HttpHeadReader::Line::kStatus &&
      !r->head.interim()) {
    r->statusText = r->head.statusText();
    r->status = r->head.status();
    r->tail.clear();
    r->confirmed = false;
  }
  return size * n;
}

size_t OnReplyBody(char* data, size_t size, size_t n, void* userp) {
  auto* r = static_cast<Reply*>(userp);
  size_t len = size * n;
  if (!r->confirmed) {
    r->tail.append(data, len);
    if (r->tail.find(r->want) != std::string::npos) {
      r->confirmed = true;
      r->tail.clear();
    } else if (r->tail.size() >= r->want.size()) {
      r->tail.erase(0, r->tail.size() - (r->want.size() - 1));
    }
  }
  return len;
}

}  // namespace

std::string_view UploadBlock() {
  return std::string_view(dataBlockForUpload.data(), dataBlockForUpload.size());
}

void FillFromBlock(char* buf, size_t len) {
  // One copy of the block, then the filled part copied onto the rest in
  // doubling steps: the same bytes as copying the block over and over, but
  // through a few large copies instead of one small copy per KiB, which
  // made this the client's largest cost per uploaded byte.
  const size_t block = dataBlockForUpload.size();
  size_t done = std::min(len, block);
  std::memcpy(buf, dataBlockForUpload.data(), done);
  while (done < len) {
    size_t n = std::min(done, len - done);
    std::memcpy(buf + done, buf, n);
    done += n;
  }
}

int64_t UploadRequestSize(int64_t n) {
  int64_t size = 209715200;
  for (int64_t i = 2; i <= n; ++i) {
    // size * 2^(i-1); past the 64-bit range it stays at the largest value.
    if (i - 1 >= 63 || size > (std::numeric_limits<int64_t>::max() >> (i - 1))) {
      return std::numeric_limits<int64_t>::max();
    }
    size <<= (i - 1);
  }
  return size;
}

std::shared_ptr<UploadRun> runUploaders(PlozAppRuntime& R) {
  TraceStart("ploz", "runUploaders");
  const std::string uploadStreams = R.UploadStreamsNow();
  std::vector<VirtualServer> plan;
  {
    MutexLock lock(R.serversMu);
    plan = R.APIServerlist.VirtualServers;
  }
  const int64_t maxUpStreamsPerServer = ParseDecimal(R.Flags().DownloadStreamsPerServer);
  StreamCount count = CountStreams(uploadStreams, R.Flags().TotalStreams,
                                   R.Flags().DownloadStreamsPerServer, plan.size());
  const int64_t TotalUpThreads = count.limit;
  // Counters only for the streams that run: the limit can be far larger.
  auto run = std::make_shared<UploadRun>(R, count.started);
  LogAdd(R, "Upload streams limit set to " + std::to_string(TotalUpThreads));
  LogAdd(R, "About to start Upload threads");
  TraceInfo("ploz", "runUploaders",
            "Maximum streams per server : " + std::to_string(maxUpStreamsPerServer));
  int64_t started = 0;
  for (int64_t i = 0; i < count.started; ++i) {
    const VirtualServer& vs = plan[i];
    const std::string id = std::to_string(i + 1);
    TraceInfo("ploz", "runUploaders", "Launching thread = " + id);
    TraceInfo("ploz", "runUploaders", "Server = " + vs.Server);
    LogAdd(R, "Thread id = " + id + " Using server " + vs.Long_addr + " ip = " + vs.Server +
                  " for Upload test");
    // A stream that cannot start is lost like one that got an error status:
    // reported, and the stream count lowered.
    if (auto err =
            StartDetached(NewUploadThreadProgressiveHTTP, vs.Server, R.Tempkey, i + 1, run)) {
      HandleError(R, Error("Upload stream " + id + ": " + err->message()), kNonFatal);
      DecrementUploadStreams(*run);
    } else {
      ++started;
    }
  }
  TraceInfo("ploz", "runUploaders", "Threads started : " + std::to_string(started));
  TraceDone("ploz", "runUploaders");
  return run;
}

void NewUploadThreadProgressiveHTTP(const std::string& url, const std::string& key,
                                    int64_t identifier, std::shared_ptr<UploadRun> run) {
  const std::string full = TestServerURL(url, "/front/upload.cgi?key=" + QueryEscape(key));
  const std::string shown = TestServerURL(url, "/front/upload.cgi?key=" + std::string(kMasked));
  PlozAppRuntime& R = run->R;
  const std::string userAgent = R.UserAgent;
  const AddressFamily family = TestFamily(R.Flags());
  for (int64_t number = 1;; ++number) {
    const int64_t size = UploadRequestSize(number);
    TraceInfo("ploz", "NewUploadThreadProgressive", "Current size = " + std::to_string(size));

    // The body's record and the reply outlive the handle, whose socket
    // callbacks report to them up to the cleanup.
    ProgressReader body;
    Reply reply;
    CurlList headers;
    CurlEasy owner(curl_easy_init());
    CURL* const easy = owner.get();
    if (!easy) {
      run->failure.Keep(Error(HttpErrorText("POST", shown, CURLE_FAILED_INIT)));
      return;
    }
    body.remaining = static_cast<uint64_t>(size);
    body.threadid = identifier;
    body.run = run.get();
    body.easy = easy;
    reply.want = "ok " + std::to_string(size) + " bytes uploaded.";
    ConfigureEasy(easy);
    RestrictFamily(easy, family);
    AppendDefaultHeaderOverrides(headers);
    AppendHeader(headers, "Content-Type: application/octet-stream");
    // The length is not announced: the body goes out chunked.
    AppendHeader(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kMaxRead));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, Read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &body);
    body.sockets.Attach(easy, &run->tallies[identifier]);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &body);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &body);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnReplyBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, full.c_str());
    if (rc != CURLE_OK) {
      owner.reset();
      run->failure.Keep(Error(HttpErrorText("POST", shown, rc)));
      return;
    }
    TraceInfo("ploz", "NewUploadThreadProgressive", "Sending request...");
    // The stop flag ends the transfer whatever it waits for, the reply to a
    // body sent in full included.
    rc = PerformUntilStopped(easy, run->monitorExited);
    // The connection closes before the outcome is reported.
    owner.reset();

    // A failed transfer is how a stream normally ends: the stop flag ended
    // it. A refused or broken connection ends the stream the same quiet way,
    // unless the server answered before it broke: that answer is heard.
    if (rc != CURLE_OK) {
      if (run->monitorExited.load(std::memory_order_acquire)) return;
      if (reply.status == 0 && body.early) {
        reply.status = body.early->status;
        reply.statusText = body.early->text;
      }
      if (reply.status == 0) return;
    }
    if (reply.status != 200) {
      HandleError(R, Error("Bad status returned by upload. Status returned: " + reply.statusText),
                  kNonFatal);
      DecrementUploadStreams(*run);
      return;
    }
    if (!reply.confirmed) {
      run->failure.Keep(errUPLOADUnexpectedResponse);
      return;
    }
  }
}

void DecrementUploadStreams(UploadRun& run) {
  if (!run.R.LowerUploadStreams()) {
    run.failure.Keep(Error("All Upload streams are bad. Unable to continue."));
  }
}

}  // namespace ploz
