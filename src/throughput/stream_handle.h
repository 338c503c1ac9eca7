// The easy handle of one transfer stream, set up alike for the download and
// the upload streams.
#pragma once

#include <curl/curl.h>

#include <initializer_list>
#include <string>

#include "api/curl_handles.h"
#include "platform/ip_address.h"

namespace ploz {

// Sets up easy as a test stream's handle: the client's shared rules, the
// test's one address family, the header overrides and then the lines of
// extra (all kept in headers, which must outlive the transfer) and the user
// agent. What the stream reads, writes and counts is its own to set.
void SetUpStreamHandle(CURL* easy, CurlList& headers, const std::string& userAgent,
                       AddressFamily family, std::initializer_list<const char*> extra = {});

}  // namespace ploz
