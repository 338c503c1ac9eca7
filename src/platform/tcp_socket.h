// A plain TCP client socket for the daemon's control connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ploz {

struct Dialed {
  int fd = -1;  // owned by the caller
  std::optional<Error> error;
};

// Connects to "host:port" ("[v6]:port" too) with the system's connect
// time-out.
[[nodiscard]] Dialed DialTcp(const std::string& address);

struct Sent {
  std::optional<Error> error;
  bool brokenPipe = false;  // the peer is gone (EPIPE)
};

// Writes all of data without ever raising SIGPIPE. While the socket takes
// nothing, giveUp() is asked about every 100 ms; when it says yes the send
// fails with ErrorCode::kTimedOut.
[[nodiscard]] Sent SendAll(int fd, std::string_view data, const std::function<bool()>& giveUp);

// Reads what is there, up to size bytes, waiting for it: the byte count,
// 0 at the end of the stream, or the error.
struct Received {
  size_t bytes = 0;
  std::optional<Error> error;
};
[[nodiscard]] Received ReceiveSome(int fd, char* buf, size_t size);

// Wakes every task blocked on fd; the descriptor stays open.
void ShutdownSocket(int fd);
void CloseSocket(int fd);

}  // namespace ploz
