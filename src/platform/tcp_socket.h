// A plain TCP client socket for the daemon's control connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ploz {

// Connects to "host:port" ("[v6]:port" too) with the system's connect
// time-out. The descriptor is the caller's to close.
[[nodiscard]] ErrorOr<int> DialTcp(const std::string& address);

// Writes all of data without ever raising SIGPIPE. While the socket takes
// nothing, giveUp() is asked about every 100 ms; when it says yes the send
// fails with ErrorCode::kTimedOut. A peer that is gone gives
// ErrorCode::kBrokenPipe.
[[nodiscard]] std::optional<Error> SendAll(int fd, std::string_view data,
                                           const std::function<bool()>& giveUp);

// Reads what is there, up to size bytes, waiting for it: the byte count,
// 0 at the end of the stream.
[[nodiscard]] ErrorOr<size_t> ReceiveSome(int fd, char* buf, size_t size);

// Wakes every task blocked on fd; the descriptor stays open.
void ShutdownSocket(int fd);
void CloseSocket(int fd);

}  // namespace ploz
