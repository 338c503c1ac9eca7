// Reading a TCP body only to count it: the bytes are dropped inside the
// kernel instead of being copied to user space, which is about a third of
// what a fast download costs the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ploz {

// Bytes the application has taken off a connected TCP socket since the
// connection was opened, whoever read them. nullopt where the system
// cannot tell, or when the figure kept moving while it was read.
std::optional<uint64_t> SocketBytesConsumed(int fd);

// Drops up to max queued bytes of a non-blocking TCP socket without
// copying them. Returns the number dropped, 0 at the peer's end of stream,
// -1 with errno set (EAGAIN or EWOULDBLOCK when nothing is queued).
int64_t DiscardQueued(int fd, uint64_t max);

// Waits until the socket has something to read, has ended or failed, or
// the timeout passed; true unless the timeout passed.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

}  // namespace ploz
