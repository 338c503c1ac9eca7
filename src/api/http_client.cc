#include "api/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <cctype>
#include <mutex>

#include "core/settings.h"
#include "core/trace_log.h"

namespace ploz {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the configured PEM bundle to the verifier's store, next to the
// system's trusted roots.
CURLcode AddExtraCAs(CURL*, void* sslctx, void*) {
  const std::string& file = GetSettings().CAFile;
  if (file.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

struct Transfer {
  HttpResponse* resp;
  bool headersOnly;
  bool headDone = false;
  bool finalHead = false;  // a whole head other than an interim (1xx) one arrived
};

// Failures of the connection itself, as opposed to limits or callbacks of
// this side ending the transfer.
bool BrokenConnection(CURLcode rc) {
  return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
         rc == CURLE_BAD_CONTENT_ENCODING;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (std::optional<StatusLine> sl = ParseStatusLine(line)) {
    t->resp->statusText = std::move(sl->text);
    t->resp->status = sl->status;
    t->finalHead = false;
  } else if (line == "\r\n" || line == "\n") {
    t->finalHead = t->resp->status / 100 != 1;
  }
  if ((line == "\r\n" || line == "\n") && t->headersOnly) {
    long code = t->resp->status;
    // A redirect's head is followed by the next response; 1xx heads too.
    if (code >= 200 && (code < 300 || code >= 400)) {
      t->headDone = true;
      return 0;  // ends the transfer: the caller wanted the head only
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->headersOnly) {
    t->headDone = true;
    return 0;
  }
  t->resp->body.append(data, size * n);
  return size * n;
}

}  // namespace

void ConfigureEasy(CURL* easy) {
  GlobalInit();
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs);
}

void AppendDefaultHeaderOverrides(curl_slist** list) {
  *list = curl_slist_append(*list, "Accept:");
  *list = curl_slist_append(*list, "Expect:");
}

std::string HttpErrorText(std::string_view method, std::string_view displayUrl, CURLcode code) {
  std::string text(method);
  text += ' ';
  text += displayUrl;
  text += ": ";
  text += curl_easy_strerror(code);
  return text;
}

std::optional<Error> HttpDo(const HttpRequest& req, HttpResponse* resp) {
  *resp = HttpResponse{};
  CURL* easy = curl_easy_init();
  const std::string& shown = req.displayUrl.empty() ? req.url : req.displayUrl;
  if (!easy) return Error(HttpErrorText(req.method, shown, CURLE_FAILED_INIT));
  ConfigureEasy(easy);

  curl_slist* headers = nullptr;
  AppendDefaultHeaderOverrides(&headers);
  bool hasContentType = false;
  for (const std::string& h : req.headers) {
    headers = curl_slist_append(headers, h.c_str());
    if (h.size() >= 13 && strncasecmp(h.c_str(), "Content-Type:", 13) == 0) hasContentType = true;
  }
  // curl labels any POST as a form unless told otherwise, a body-less one too.
  if ((req.body || req.method == "POST") && !hasContentType) {
    headers = curl_slist_append(headers, "Content-Type:");
  }

  Transfer t{resp, req.headersOnly};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (req.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  if (req.method != "GET" && req.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "POST" && !req.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
  }

  CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  if (rc == CURLE_WRITE_ERROR && t.headDone) rc = CURLE_OK;
  // A connection that broke after a whole head still carried an answer:
  // the caller goes by its status, with the part of the body that came.
  if (BrokenConnection(rc) && t.finalHead) {
    TraceWarn("ploz", "HttpDo",
              "Reply cut short after its head: " + std::string(curl_easy_strerror(rc)));
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    if (errbuf[0] != '\0') TraceWarn("ploz", "HttpDo", errbuf);
    return Error(rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimedOut : ErrorCode::kNone,
                 HttpErrorText(req.method, shown, rc));
  }
  return std::nullopt;
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  size_t sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  StatusLine out;
  out.text = std::string(rest);
  for (char c : rest.substr(0, 3)) {
    if (c < '0' || c > '9') {
      out.status = 0;
      break;
    }
    out.status = out.status * 10 + (c - '0');
  }
  return out;
}

std::string QueryEscape(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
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
      out += QueryEscape(std::string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace ploz
