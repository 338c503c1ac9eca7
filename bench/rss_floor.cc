// The resident set a TLS client has before it does any work of its own,
// printed by bench/throughput beside the full run's peak:
//   rss_floor openssl   an OpenSSL client context holding the system's CAs,
//                       as every verified connection needs
//   rss_floor libcurl   the same, with libcurl opened the way plozcli opens
//                       it (dlopen, global init, one easy handle)
// Prints "<VmRSS kB> <RssFile kB> <RssAnon kB>" of this process at the end.
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

long StatusKb(const std::string& status, const char* field) {
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "openssl" && mode != "libcurl") {
    std::fprintf(stderr, "usage: rss_floor openssl|libcurl\n");
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    std::fprintf(stderr, "rss_floor: no OpenSSL client context\n");
    return 1;
  }
  if (mode == "libcurl") {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    auto* init =
        lib ? reinterpret_cast<CURLcode (*)(long)>(dlsym(lib, "curl_global_init")) : nullptr;
    auto* easy = lib ? reinterpret_cast<CURL* (*)()>(dlsym(lib, "curl_easy_init")) : nullptr;
    if (!init || !easy || init(CURL_GLOBAL_DEFAULT) != CURLE_OK || !easy()) {
      std::fprintf(stderr, "rss_floor: libcurl.so.4 did not open\n");
      return 1;
    }
  }
  // The bundle Debian's libcurl reads for every verified connection.
  if (SSL_CTX_load_verify_locations(ctx, "/etc/ssl/certs/ca-certificates.crt", nullptr) != 1) {
    std::fprintf(stderr, "rss_floor: the system's CA bundle did not load\n");
    return 1;
  }
  std::ifstream in("/proc/self/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("%ld %ld %ld\n", StatusKb(status, "VmRSS:"), StatusKb(status, "RssFile:"),
              StatusKb(status, "RssAnon:"));
  SSL_CTX_free(ctx);
  return 0;
}
