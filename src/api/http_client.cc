/*
 * Runs an HTTP request through libcurl as a series of single exchanges and settles after each one
 * whether a redirect may be followed. HttpDo holds the loop; HttpOnce sets up a new handle,
 * performs one exchange and sorts curl's result into an answer or an Error. During the exchange
 * OnHeader and OnBody write straight into the caller's HttpResponse and share a Transfer on
 * HttpOnce's stack, whose flags tell a deliberate stop from a real failure. The handle setup,
 * origin comparison and escaping helpers can also be called on their own.
 */
#include "api/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <cctype>

#include "base/log_escape.h"
#include "core/settings.h"
#include "core/trace_log.h"

namespace ploz {
namespace {

// Adds the configured PEM bundle to the verifier's store, next to the
// system's trusted roots.
CURLcode AddExtraCAs(CURL*, void* sslctx, void*) {
  const std::string& file = GetSettings().CAFile;
  // With no file configured, the store keeps just the roots it already has. A configured file that
  // cannot be loaded fails the transfer instead of being passed over.
  if (file.empty()) return CURLE_OK;
  // The store still belongs to the SSL_CTX, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// What the two callbacks share during one exchange. It borrows resp, and both must outlive
// curl_easy_perform.
struct Transfer {
  HttpResponse* resp;
  bool headersOnly;
  // Set just before a callback returns 0 on purpose, so that HttpOnce can turn the resulting
  // CURLE_WRITE_ERROR back into success.
  bool headDone = false;
  HttpHeadReader head{};
};

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> Origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    UrlParts p;
    bool ok = true;
    for (auto [part, field] :
         {std::pair{CURLUPART_SCHEME, &p.scheme}, std::pair{CURLUPART_HOST, &p.host},
          std::pair{CURLUPART_PORT, &p.port}}) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, CURLU_DEFAULT_PORT) != CURLUE_OK || !v) {
        ok = false;
        break;
      }
      *field = v;
      // curl_url_get hands over an allocated string, which is released once copied.
      curl_free(v);
      for (char& c : *field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (ok) out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

// Failures of the connection itself, as opposed to limits or callbacks of
// this side ending the transfer.
bool BrokenConnection(CURLcode rc) {
  // A timeout is not in this list, so a body that stalls after a whole head is still reported as a
  // failure.
  return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
         rc == CURLE_BAD_CONTENT_ENCODING;
}

// curl passes one header line per call and takes a return value other than size * n as an order to
// abort.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  switch (t->head.TakeLine(std::string_view(data, size * n))) {
    case HttpHeadReader::Line::kStatus:
      t->resp->statusText = t->head.statusText();
      t->resp->status = t->head.status();
      break;
    case HttpHeadReader::Line::kFinalEnd:
      // Redirects are not followed here, so the final head is the answer.
      if (t->headersOnly) {
        t->headDone = true;
        return 0;  // ends the transfer: the caller wanted the head only
      }
      break;
    default:
      break;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  // Reached if body bytes arrive although OnHeader has not ended a head-only transfer; the result
  // is the same.
  if (t->headersOnly) {
    t->headDone = true;
    return 0;
  }
  // data is already decoded, so a small gzip body that inflates to a huge
  // one stops here too.
  if (t->resp->body.size() + size * n > kMaxReplyBytes) {
    // The flag must be set before returning 0, or HttpOnce would report the abort as a write
    // failure. A body of exactly 4194304 bytes is kept; one byte more drops all of it.
    t->resp->bodyTooLarge = true;
    t->resp->body.clear();
    // clear() alone would keep the capacity, up to several MiB.
    t->resp->body.shrink_to_fit();
    return 0;
  }
  t->resp->body.append(data, size * n);
  return size * n;
}

}  // namespace

void ConfigureEasy(CURL* easy) {
  // Keeps curl from using signals for its timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, besides the chain check above.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs);
}

void RestrictFamily(CURL* easy, AddressFamily family) {
  const long resolve = family == AddressFamily::kIPv4   ? CURL_IPRESOLVE_V4
                       : family == AddressFamily::kIPv6 ? CURL_IPRESOLVE_V6
                                                        : CURL_IPRESOLVE_WHATEVER;
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, resolve);
}

void AppendDefaultHeaderOverrides(CurlList& list) {
  AppendHeader(list, "Accept:");
  AppendHeader(list, "Expect:");
}

std::string HttpErrorText(std::string_view method, std::string_view displayUrl, CURLcode code) {
  std::string text(method);
  text += ' ';
  text += displayUrl;
  text += ": ";
  text += curl_easy_strerror(code);
  return text;
}

namespace {

// One exchange with url, no redirect followed. *location receives the
// absolute target of a 3xx reply that names one.
std::optional<Error> HttpOnce(const HttpRequest& req, const std::string& url,
                              const std::string& method, bool withBody, HttpResponse* resp,
                              std::string* location) {
  *resp = HttpResponse{};
  // HttpDo passes the same string on each hop, so a target left from the last one could otherwise
  // be followed again.
  location->clear();
  // Declared before the handle, so it is destroyed later: curl uses the list without copying it.
  CurlList headers;
  CurlEasy owner(curl_easy_init());
  CURL* const easy = owner.get();
  const std::string& shown = req.displayUrl.empty() ? req.url : req.displayUrl;
  if (!easy) return Error(HttpErrorText(req.method, shown, CURLE_FAILED_INIT));
  ConfigureEasy(easy);
  RestrictFamily(easy, req.family);
  // Must come after ConfigureEasy, which turns following on. HttpDo has to see each 3xx reply to
  // check its target first.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  const Settings& settings = GetSettings();
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.ConnectTimeoutSeconds));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.StallTimeoutSeconds));

  AppendDefaultHeaderOverrides(headers);
  bool hasContentType = false;
  for (const std::string& h : req.headers) {
    AppendHeader(headers, h.c_str());
    if (h.size() >= 13 && strncasecmp(h.c_str(), "Content-Type:", 13) == 0) hasContentType = true;
  }
  const bool body = withBody && req.body.has_value();
  // curl labels any POST as a form unless told otherwise, a body-less one too.
  if ((body || method == "POST") && !hasContentType) {
    // A name with a colon and no value makes curl leave that header out.
    AppendHeader(headers, "Content-Type:");
  }

  Transfer t{resp, req.headersOnly};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (req.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (body) {
    // curl does not copy these bytes, so req.body must stay unchanged until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  if (method != "GET" && method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST" && !body) {
    // Without an explicit size of 0, curl would try to read a body from its read callback.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
  }

  CURLcode rc = curl_easy_perform(easy);
  if (rc == CURLE_OK) {
    // The string belongs to the handle, so it is copied before owner.reset() frees it. After a
    // failed or deliberately stopped transfer, location stays empty and HttpDo follows nothing.
    char* target = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
      *location = target;
    }
  }
  // The connection closes before the reply is looked at; the callbacks'
  // state and the error buffer are not touched after this.
  owner.reset();

  // Only the callbacks' own stops become success; any other write error remains a failure.
  if (rc == CURLE_WRITE_ERROR && (t.headDone || resp->bodyTooLarge)) rc = CURLE_OK;
  // A connection that broke after a whole head still carried an answer:
  // the caller goes by its status, with the part of the body that came.
  if (BrokenConnection(rc) && t.head.complete()) {
    TraceWarn("ploz", "HttpDo",
              "Reply cut short after its head: " + std::string(curl_easy_strerror(rc)));
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    if (errbuf[0] != '\0') TraceWarn("ploz", "HttpDo", EscapeOutsideText(errbuf));
    return Error(rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimedOut : ErrorCode::kNone,
                 HttpErrorText(req.method, shown, rc));
  }
  if (resp->bodyTooLarge) {
    TraceWarn("ploz", "HttpDo",
              "reply body larger than " + std::to_string(kMaxReplyBytes) + " bytes; not read");
  }
  return std::nullopt;
}

}  // namespace

bool SameOrigin(const std::string& a, const std::string& b) {
  std::optional<UrlParts> x = Origin(a), y = Origin(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

std::optional<Error> HttpDo(const HttpRequest& req, HttpResponse* resp) {
  std::string url = req.url, method = req.method, location;
  bool withBody = true;
  // Hops 0 to 10 allow eleven exchanges, so ten redirects are followed and an eleventh within the
  // origin is an error.
  for (int hop = 0;; ++hop) {
    if (auto failure = HttpOnce(req, url, method, withBody, resp, &location)) return failure;
    const long code = resp->status;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect || location.empty() || req.headersOnly) return std::nullopt;
    // Each target is compared with the caller's URL, before the hop limit is checked, so a foreign
    // redirect is returned as the answer even on the last hop.
    if (!SameOrigin(req.url, location)) {
      // The origin only: the target's path and query may echo a key.
      std::optional<UrlParts> to = Origin(location);
      TraceWarn("ploz", "HttpDo",
                "not following a redirect to another origin: " +
                    (to ? EscapeOutsideText(to->scheme + "://" + to->host + ":" + to->port)
                        : std::string("(unreadable address)")));
      resp->refusedRedirect = location;
      return std::nullopt;
    }
    if (hop == 10) {
      const std::string& shown = req.displayUrl.empty() ? req.url : req.displayUrl;
      return Error(HttpErrorText(req.method, shown, CURLE_TOO_MANY_REDIRECTS));
    }
    // As browsers do: 307 and 308 repeat the request, the others turn a POST
    // into a GET without its body.
    if (code != 307 && code != 308 && method == "POST") {
      // Both changes last for the remaining hops: a later 307 repeats the GET, not the first POST.
      method = "GET";
      withBody = false;
    }
    url = location;
  }
}

std::string QueryEscape(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". The unsigned type keeps bytes above 127
  // valid for isalnum and as indexes into hex.
  for (unsigned char c : value) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: "/" is 0x2F, which gives "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string FormEscape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ') {
      out += '+';
    } else {
      // A literal plus is escaped here, so it stays distinct from a space: "a b+c" becomes
      // "a+b%2Bc".
      out += QueryEscape(std::string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace ploz
