// libcurl, opened at the first request instead of at program start.
//
// Linked the usual way, libcurl brings some thirty libraries with it (its
// TLS, HTTP/2, IDN, SSH, LDAP, Kerberos and RTMP back-ends, and GnuTLS
// through librtmp). The loader maps and relocates all of them before main
// runs, and their pages stay resident: about 7 MB, more than everything
// else of an idle agent, which waits for a whole day on one plain TCP
// connection and makes no HTTP request until it is told to run a test.
//
// So the program does not link libcurl. This file defines the libcurl
// functions the client calls (and the two OpenSSL ones it hands libcurl's
// TLS context to) with libcurl's own declarations; the first call opens the
// library, runs curl_global_init once, and every call forwards to the real
// function. Callers are written against <curl/curl.h> as usual. When the
// library cannot be opened, the handle constructors return NULL, as they do
// when out of memory, and curl_easy_strerror(CURLE_FAILED_INIT) names what
// the dynamic loader said, so the user sees why every request fails.
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <string>

namespace {

#ifdef __APPLE__
constexpr char kCurlLibrary[] = "libcurl.4.dylib";
#else
constexpr char kCurlLibrary[] = "libcurl.so.4";
#endif

// curl_easy_setopt and curl_easy_getinfo are macros that add type checks
// under GCC; the definitions below must see the plain names.
#undef curl_easy_setopt
#undef curl_easy_getinfo

// clang-format off
#define PLOZ_CURL_FUNCTIONS(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_cleanup) \
  X(curl_easy_setopt) \
  X(curl_easy_getinfo) \
  X(curl_easy_perform) \
  X(curl_easy_strerror) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_multi_init) \
  X(curl_multi_cleanup) \
  X(curl_multi_add_handle) \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform) \
  X(curl_multi_poll) \
  X(curl_multi_info_read) \
  X(curl_url) \
  X(curl_url_set) \
  X(curl_url_get) \
  X(curl_url_cleanup) \
  X(curl_free)
// clang-format on
// Taken from the OpenSSL that libcurl itself loaded, so that the context
// libcurl passes to its SSL_CTX callback is one these functions understand.
#define PLOZ_TLS_FUNCTIONS(X) X(SSL_CTX_get_cert_store) X(X509_STORE_load_file)

struct Library {
  std::string error;  // why the library is unusable; empty when it is loaded
  bool ok() const { return error.empty(); }
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is the declared member itself
#define PLOZ_POINTER(name) decltype(&::name) name = nullptr;
  PLOZ_CURL_FUNCTIONS(PLOZ_POINTER)
  PLOZ_TLS_FUNCTIONS(PLOZ_POINTER)
#undef PLOZ_POINTER
};

Library Open() {
  Library lib;
  // RTLD_LOCAL: nothing else in the process resolves against libcurl's
  // dependencies by accident; dlsym on the handle still searches them.
  void* handle = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    lib.error = why ? why : std::string(kCurlLibrary) + ": cannot be loaded";
    return lib;
  }
#define PLOZ_RESOLVE(name)                                              \
  lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!lib.name && lib.error.empty()) lib.error = std::string(kCurlLibrary) + " has no " #name;
  PLOZ_CURL_FUNCTIONS(PLOZ_RESOLVE)
  PLOZ_TLS_FUNCTIONS(PLOZ_RESOLVE)
#undef PLOZ_RESOLVE
  if (lib.ok() && lib.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    lib.error = std::string(kCurlLibrary) + ": global initialisation failed";
  }
  return lib;
}

// Opened once, by whichever thread asks first; a function-local static is
// initialised exactly once even when threads race for it.
const Library& Curl() {
  static const Library lib = Open();
  return lib;
}

}  // namespace

extern "C" {

CURL* curl_easy_init() {
  return Curl().ok() ? Curl().curl_easy_init() : nullptr;
}

// The functions that take a handle are only reached with one that a
// successful constructor made, so the library is loaded there.
void curl_easy_cleanup(CURL* easy) {
  Curl().curl_easy_cleanup(easy);
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // The option's number says the type of its one argument.
  // NOLINTNEXTLINE(bugprone-branch-clone): curl_off_t is long here, not everywhere
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = Curl().curl_easy_setopt(easy, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = Curl().curl_easy_setopt(easy, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    rc = Curl().curl_easy_setopt(easy, option, va_arg(ap, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = Curl().curl_easy_setopt(easy, option, va_arg(ap, curl_off_t));
  } else {
    rc = Curl().curl_easy_setopt(easy, option, va_arg(ap, curl_blob*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  // Every item is answered through a pointer.
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return Curl().curl_easy_getinfo(easy, info, out);
}

CURLcode curl_easy_perform(CURL* easy) {
  return Curl().curl_easy_perform(easy);
}

const char* curl_easy_strerror(CURLcode code) {
  if (!Curl().ok()) return Curl().error.c_str();
  return Curl().curl_easy_strerror(code);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Curl().ok() ? Curl().curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list) Curl().curl_slist_free_all(list);
}

CURLM* curl_multi_init() {
  return Curl().ok() ? Curl().curl_multi_init() : nullptr;
}
CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Curl().curl_multi_cleanup(multi);
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return Curl().curl_multi_add_handle(multi, easy);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return Curl().curl_multi_remove_handle(multi, easy);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl().curl_multi_perform(multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* ready) {
  return Curl().curl_multi_poll(multi, extra, count, timeoutMs, ready);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return Curl().curl_multi_info_read(multi, queued);
}

CURLU* curl_url() {
  return Curl().ok() ? Curl().curl_url() : nullptr;
}
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return Curl().curl_url_set(url, part, text, flags);
}
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  return Curl().curl_url_get(url, part, text, flags);
}
void curl_url_cleanup(CURLU* url) {
  Curl().curl_url_cleanup(url);
}
void curl_free(void* p) {
  if (p) Curl().curl_free(p);
}

X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) {
  return Curl().SSL_CTX_get_cert_store(ctx);
}
int X509_STORE_load_file(X509_STORE* store, const char* file) {
  return Curl().X509_STORE_load_file(store, file);
}

}  // extern "C"
