// Every HTTP(S) request of the client goes through libcurl with these rules:
// a new easy handle and a fresh connection per request (never reused), no
// proxy whatever the environment says, redirects followed up to 10, gzip
// decoded transparently, certificates always verified (PLOZ_CA_FILE adds
// trusted certificates to the system's, it never turns checking off), and no
// time limit unless the caller sets one.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace ploz {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // What error texts and logs show instead of url (secrets masked); url when empty.
  std::string displayUrl;
  std::vector<std::string> headers;  // "Name: value"
  // Sent with Content-Length. Without a Content-Type header none is sent.
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // 0: no limit
  // Return as soon as the response head has arrived; the body is not read.
  bool headersOnly = false;
};

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "503 Service Unavailable", as the server sent it
  std::string body;
};

// Sends one request. On failure without a response the error text is
// "<METHOD> <displayUrl>: <reason>"; a request that ran out of its time
// limit carries ErrorCode::kTimedOut.
[[nodiscard]] std::optional<Error> HttpDo(const HttpRequest& req, HttpResponse* resp);

// Applies the shared rules above to a new easy handle (for callers that
// drive libcurl themselves, such as the transfer streams).
void ConfigureEasy(CURL* easy);

// Header list entries that keep curl from adding headers of its own:
// "Accept:" and "Expect:" (no 100-continue round trip before a body).
void AppendDefaultHeaderOverrides(curl_slist** list);

// A response's status line as libcurl hands it to a header callback.
struct StatusLine {
  long status = 0;   // the first three digits of the code; 0 when they are not digits
  std::string text;  // everything after the first blank, line end removed ("503 Busy")
};
// nullopt when line is not a status line (does not start with "HTTP/").
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// The error text for a failed transfer.
std::string HttpErrorText(std::string_view method, std::string_view displayUrl, CURLcode code);

// Percent-encodes a query value (RFC 3986 unreserved characters stay).
std::string QueryEscape(std::string_view value);
// Form-encodes a value as an HTML form does (space becomes "+").
std::string FormEscape(std::string_view value);

}  // namespace ploz
