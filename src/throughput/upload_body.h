// The body of one upload request: the counting reader libcurl reads the
// filler from, and the stream's own writer that takes the body over from
// libcurl, straight from the filler into the socket, where the socket holds
// exactly the request head.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "api/http_head.h"
#include "throughput/adaptive_span.h"
#include "throughput/datacounter.h"
#include "throughput/open_sockets.h"

namespace ploz {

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

// libcurl's hooks, each with the stream's ProgressReader as its data: the
// body's reads (CURLOPT_READFUNCTION), the connection that is up before the
// request goes out (CURLOPT_PREREQFUNCTION) and what libcurl put on the
// wire (CURLOPT_DEBUGFUNCTION, with CURLOPT_VERBOSE).
size_t UploadRead(char* buf, size_t size, size_t n, void* userp);
int UploadConnected(void* userp, char*, char*, int, int);
int UploadDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp);

}  // namespace ploz
