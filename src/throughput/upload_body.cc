#include "throughput/upload_body.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "core/trace_log.h"
#include "platform/bulk_socket.h"
#include "platform/socket_peek.h"
#include "throughput/chunked_filler.h"
#include "throughput/filler.h"

namespace ploz {
namespace {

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

}  // namespace

// Called once the connection is up, before the request goes out.
int UploadConnected(void* userp, char*, char*, int, int) {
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
int UploadDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* p = static_cast<ProgressReader*>(userp);
  if (type == CURLINFO_HEADER_OUT && p->headOut.size() < 65536) p->headOut.append(data, size);
  if (type == CURLINFO_DATA_OUT) p->bodyOut = true;
  return 0;
}

namespace {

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

}  // namespace

size_t UploadRead(char* buf, size_t size, size_t n, void* userp) {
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

}  // namespace ploz
