// A look at what the peer of a connected socket has sent, for code that
// writes on a socket another library reads from: it may see what arrived
// without taking it, and take only what the reader is not to see.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ploz {

// Copies up to len received bytes into buf without taking them off the
// socket; never waits. Returns the count, 0 at the peer's end of stream, -1
// with errno set (EAGAIN or EWOULDBLOCK when nothing has arrived).
int64_t PeekReceived(int fd, char* buf, size_t len);

// Takes up to len received bytes off the socket into buf; never waits.
// Returns as PeekReceived does.
int64_t TakeReceived(int fd, char* buf, size_t len);

}  // namespace ploz
