#include "throughput/upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "api/http_client.h"
#include "base/mutex.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "core/server_address.h"
#include "core/trace_log.h"
#include "throughput/reply_scan.h"
#include "throughput/stoppable_transfer.h"
#include "throughput/stream_count.h"
#include "throughput/stream_handle.h"
#include "throughput/upload_body.h"

namespace ploz {
namespace {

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
  const size_t len = size * n;
  if (!r->confirmed) r->confirmed = ScanForConfirmation(r->want, {data, len}, &r->tail);
  return len;
}

}  // namespace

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
    // The length is not announced: the body goes out chunked.
    SetUpStreamHandle(easy, headers, userAgent, family,
                      {"Content-Type: application/octet-stream", "Transfer-Encoding: chunked"});
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kMaxRead));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, UploadRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &body);
    body.sockets.Attach(easy, &run->tallies[identifier]);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, UploadConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &body);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, UploadDebug);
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
