// Receiving without copying: TCP bytes dropped inside the kernel.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace ploz {

// Takes up to max bytes off a connected TCP socket and drops them in the
// kernel instead of copying them out. With wait false the call never
// blocks. Returns the bytes dropped, 0 at the peer's end of stream, or the
// error (kWouldBlock when nothing is queued and wait is false).
[[nodiscard]] ErrorOr<uint64_t> ReceiveDiscarding(int fd, uint64_t max, bool wait);

}  // namespace ploz
