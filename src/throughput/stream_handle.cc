/*
 * Applies the options that transfer streams share, with the caller's own header lines added after
 * the defaults.
 */
#include "throughput/stream_handle.h"

#include "api/http_client.h"

namespace ploz {

void SetUpStreamHandle(CURL* easy, CurlList& headers, const std::string& userAgent,
                       AddressFamily family, std::initializer_list<const char*> extra) {
  ConfigureEasy(easy);
  RestrictFamily(easy, family);
  AppendDefaultHeaderOverrides(headers);
  for (const char* line : extra) AppendHeader(headers, line);
  // libcurl does not copy this list, so it is handed over once complete.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps a copy of the text.
  curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
}

}  // namespace ploz
