#include "throughput/download.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "api/http_client.h"
#include "api/request_tag.h"
#include "app/errors.h"
#include "app/runtime.h"
#include "app/trace_log.h"

namespace ploz {
namespace {

// libcurl's receive buffer, the one scratch buffer of a request. A body
// arrives in reads of at most this size; at loopback and LAN rates small
// reads cost more in system calls than the data cost to copy.
constexpr long kReceiveBufferSize = 256 * 1024;

// The run GetBytesRecvd samples. Swapped by the monitor at the start of a
// test; the lock only keeps the swap and the read whole.
std::mutex currentMu;
std::shared_ptr<DownloadRun> currentRun;

std::shared_ptr<DownloadRun> CurrentRun() {
  std::lock_guard lock(currentMu);
  return currentRun;
}

// The counting reader around one response body: libcurl hands it every
// chunk of the body from its own receive buffer, which is the only buffer
// the data ever touch.
struct PassThru {
  DownloadRun* run;
  int64_t threadid;
  bool headSeen = false;  // a final response head has arrived
  long status = 0;
};

size_t Read(char*, size_t size, size_t n, void* userp) {
  auto* p = static_cast<PassThru*>(userp);
  size_t len = size * n;
  p->run->threadBytesDownloadedTotal.Add(p->threadid, len);
  if (p->run->monitorDownExited.load(std::memory_order_acquire)) {
    TraceInfo("ploz", "DownloadReader", "Exit signal received");
    TraceInfo("ploz", "DownloadReader", "Cancelling request");
    return CURL_WRITEFUNC_ERROR;  // cancels the transfer
  }
  return len;
}

// Tells a failure before the response head (fatal) from a body that broke
// off (the stream just goes on).
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* p = static_cast<PassThru*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    p->headSeen = false;
    auto sp = line.find(' ');
    p->status = 0;
    if (sp != std::string_view::npos) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') break;
        p->status = p->status * 10 + (c - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    // Interim and redirect heads are followed by another head.
    p->headSeen = p->status >= 200 && (p->status < 300 || p->status >= 400);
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

std::shared_ptr<DownloadRun> NewDownloadRun(int64_t streams) {
  auto run = std::make_shared<DownloadRun>(streams);
  std::lock_guard lock(currentMu);
  currentRun = run;
  return run;
}

void DownloadThreadV2(const std::string& url, int64_t identifier,
                      std::shared_ptr<DownloadRun> run) {
  PlozAppRuntime& R = *IR;
  const std::string userAgent = R.UserAgent;
  for (;;) {
    const std::string tag = AddAdditionalQueryStrings();
    const std::string full = "http://" + url + "/front/k?c=" + tag;
    const std::string shown = "http://" + url + "/front/k?c=" + DisplayTag(tag, R.Postkey);

    CURL* easy = curl_easy_init();
    if (!easy) {
      HandleError(Error(HttpErrorText("GET", shown, CURLE_FAILED_INIT)), kFatal);
      return;
    }
    ConfigureEasy(easy);
    curl_slist* headers = nullptr;
    AppendDefaultHeaderOverrides(&headers);
    PassThru body{run.get(), identifier};
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Read);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &body);
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, full.c_str());
    if (rc == CURLE_OK) rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    const bool stopped = run->monitorDownExited.load(std::memory_order_acquire);
    if (rc != CURLE_OK && !body.headSeen && !(stopped && rc == CURLE_WRITE_ERROR)) {
      HandleError(Error(HttpErrorText("GET", shown, rc)), kFatal);
      return;
    }
    if (stopped) {
      TraceInfo("ploz", "DownloadThreadV2", "Exiting");
      return;
    }
  }
}

uint64_t GetBytesRecvd() {
  std::shared_ptr<DownloadRun> run = CurrentRun();
  uint64_t sum = 0;
  if (run) sum = SumSincePrevious(run->threadBytesDownloadedTotal, run->threadBytesDownloadedLast);
  static const std::string dashes(53, '-');
  TraceInfo("ploz", "GetBytesRecvd", dashes);
  TraceInfo("ploz", "GetBytesRecvd", "Bytes recvd Now = " + std::to_string(sum));
  TraceInfo("ploz", "GetBytesRecvd", dashes);
  IR->Results.down_bytes.fetch_add(sum);
  return sum;
}

}  // namespace ploz
