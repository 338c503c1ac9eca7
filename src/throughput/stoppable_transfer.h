// One transfer of a stream, run so that the stream's stop flag ends it
// whatever the transfer is waiting for: a connection, a response head that
// never comes, the next chunk of a body, the reply to an upload.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>

namespace ploz {

// The longest a waiting transfer goes without looking at the stop flag.
inline constexpr std::chrono::milliseconds kStopFlagLatency{100};

// Runs easy as curl_easy_perform would. Once stop is up (acquire), the
// transfer ends at the next look with CURLE_ABORTED_BY_CALLBACK.
CURLcode PerformUntilStopped(CURL* easy, const std::atomic<bool>& stop);

}  // namespace ploz
