#include "platform/discard.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/posix_error.h"

namespace ploz {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizer runtimes mark recv's buffer as written for the length
// returned, even when MSG_TRUNC dropped the bytes, so a null buffer shows up
// as a wild write. Sanitized builds give them somewhere real to point at.
constexpr bool kScratchForSanitizers = true;
#else
constexpr bool kScratchForSanitizers = false;
#endif

}  // namespace

ErrorOr<uint64_t> ReceiveDiscarding(int fd, uint64_t max, bool wait) {
  char* buf = nullptr;
  size_t want = static_cast<size_t>(std::min<uint64_t>(max, SIZE_MAX >> 1));
  if constexpr (kScratchForSanitizers) {
    thread_local std::vector<char> scratch(1 << 20);
    buf = scratch.data();
    want = std::min(want, scratch.size());
  }
  const int flags = MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    // On a TCP socket MSG_TRUNC discards the data rather than copying it.
    ssize_t k = recv(fd, buf, want, flags);
    if (k >= 0) return static_cast<uint64_t>(k);
    if (errno != EINTR) return PosixError("read", errno);
  }
}

}  // namespace ploz
