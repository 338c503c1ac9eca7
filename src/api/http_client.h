// Every HTTP(S) request of the client goes through libcurl with these rules:
// a new easy handle and a fresh connection per request (never reused), no
// proxy whatever the environment says, only http and https (for the request
// and for any redirect), gzip decoded transparently, certificates always
// verified (PLOZ_CA_FILE adds trusted certificates to the system's, it never
// turns checking off).
//
// HttpDo, which carries credentials and keys to the service, adds:
// - redirects are followed (up to 10) only within the request's origin
//   (same scheme, host and port); a redirect elsewhere, plain http after
//   https included, is not followed and its 3xx reply is the answer, so a
//   password or key never travels to a host the user did not configure;
// - a reply body beyond kMaxReplyBytes, counted after gzip decoding, is not
//   kept: the reply comes back with an empty body and bodyTooLarge set, which
//   every caller reads as a reply it cannot use;
// - no overall time limit unless the caller sets one, but the request gives
//   up when connecting (TLS handshake included) takes longer than the
//   connect limit, or when no byte moves for the stall limit (Settings).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/curl_handles.h"
#include "api/http_head.h"
#include "core/errors.h"
#include "platform/ip_address.h"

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
  // Resolve and connect within this family only.
  AddressFamily family = AddressFamily::kAny;
};

// A few MiB: far above any reply of the service, far below harm.
inline constexpr size_t kMaxReplyBytes = 4 * 1048576;

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "503 Service Unavailable", as the server sent it
  std::string body;
  bool bodyTooLarge = false;  // the body passed kMaxReplyBytes and was dropped
  // A redirect to another origin that was not followed (its target).
  std::string refusedRedirect;
};

// Sends one request. On failure without a response the error text is
// "<METHOD> <displayUrl>: <reason>"; a request that ran out of its time
// limit, or stalled, carries ErrorCode::kTimedOut.
[[nodiscard]] std::optional<Error> HttpDo(const HttpRequest& req, HttpResponse* resp);

// Applies the shared rules above to a new easy handle (for callers that
// drive libcurl themselves, such as the transfer streams).
void ConfigureEasy(CURL* easy);

// Holds the handle's name resolution, and so its connection, to one
// family; kAny leaves the resolver's choice.
void RestrictFamily(CURL* easy, AddressFamily family);

// Header list entries that keep curl from adding headers of its own:
// "Accept:" and "Expect:" (no 100-continue round trip before a body).
void AppendDefaultHeaderOverrides(CurlList& list);

// The error text for a failed transfer.
std::string HttpErrorText(std::string_view method, std::string_view displayUrl, CURLcode code);

// Whether two absolute URLs share scheme, host and port (default ports
// filled in, case ignored). False when either cannot be read as a URL.
bool SameOrigin(const std::string& a, const std::string& b);

// Percent-encodes a query value (RFC 3986 unreserved characters stay).
std::string QueryEscape(std::string_view value);
// Form-encodes a value as an HTML form does (space becomes "+").
std::string FormEscape(std::string_view value);

}  // namespace ploz
