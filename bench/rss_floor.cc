// The resident set a TLS client has before it does any work of its own,
// printed by bench/throughput beside the full run's peak. It opens what it
// measures at run time, so that each mode maps only that:
//   rss_floor openssl   an OpenSSL client context holding the system's CAs,
//                       as every verified connection needs
//   rss_floor libcurl [LIBRARY]
//                       libcurl opened the way plozcli opens it (dlopen,
//                       global init, one easy handle), no CA loaded yet;
//                       LIBRARY names another build (libcurl-gnutls.so.4)
// Prints "<VmRSS kB> <RssFile kB> <RssAnon kB>" of this process at the end.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

long StatusKb(const std::string& status, const char* field) {
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

template <class F>
F Symbol(void* lib, const char* name) {
  return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

bool OpenSslWithCAs() {
  void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  auto method = Symbol<const void* (*)()>(lib, "TLS_client_method");
  auto ctxNew = Symbol<void* (*)(const void*)>(lib, "SSL_CTX_new");
  auto load =
      Symbol<int (*)(void*, const char*, const char*)>(lib, "SSL_CTX_load_verify_locations");
  if (!method || !ctxNew || !load) return false;
  void* ctx = ctxNew(method());
  // The bundle Debian's libcurl reads for every verified connection.
  return ctx && load(ctx, "/etc/ssl/certs/ca-certificates.crt", nullptr) == 1;
}

bool Libcurl(const char* library) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  auto init = Symbol<int (*)(long)>(lib, "curl_global_init");
  auto easy = Symbol<void* (*)()>(lib, "curl_easy_init");
  constexpr long kGlobalDefault = 3;  // CURL_GLOBAL_SSL | CURL_GLOBAL_WIN32
  return init && easy && init(kGlobalDefault) == 0 && easy() != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  bool ok = false;
  if (mode == "openssl" && argc == 2) {
    ok = OpenSslWithCAs();
  } else if (mode == "libcurl" && argc <= 3) {
    ok = Libcurl(argc == 3 ? argv[2] : "libcurl.so.4");
  } else {
    std::fprintf(stderr, "usage: rss_floor openssl | rss_floor libcurl [LIBRARY]\n");
    return 2;
  }
  if (!ok) {
    const char* why = dlerror();
    std::fprintf(stderr, "rss_floor: %s did not open: %s\n", mode.c_str(),
                 why ? why : "a call failed");
    return 1;
  }
  std::ifstream in("/proc/self/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("%ld %ld %ld\n", StatusKb(status, "VmRSS:"), StatusKb(status, "RssFile:"),
              StatusKb(status, "RssAnon:"));
  return 0;
}
