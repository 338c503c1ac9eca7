#include "throughput/stoppable_transfer.h"

#include <optional>

#include "api/curl_handles.h"

namespace ploz {

// curl_easy_perform waits inside libcurl for as long as the peer keeps
// quiet. Driving the same transfer through a multi handle of its own keeps
// every wait on this side, bounded by kStopFlagLatency.
CURLcode PerformUntilStopped(CURL* easy, const std::atomic<bool>& stop) {
  const CurlMulti multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  const CurlAttached attached(multi.get(), easy);
  if (!attached.ok()) return CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
    std::optional<CURLcode> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) done = msg->data.result;
    }
    if (done) return *done;
    if (stop.load(std::memory_order_acquire)) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kStopFlagLatency.count()),
                        nullptr) != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
  }
}

}  // namespace ploz
