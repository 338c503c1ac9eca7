// Bulk transfer bodies straight between the kernel and a TCP socket that
// libcurl opened and set up: a download body is dropped inside the kernel
// instead of being copied to user space, and an upload body goes out from
// one constant buffer, with none of the copying in between.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace ploz {

// Bytes the application has taken off a connected TCP socket since the
// connection was opened, whoever read them. nullopt where the system
// cannot tell, or when the figure kept moving while it was read.
std::optional<uint64_t> SocketBytesConsumed(int fd);

// What one TCP connection has carried so far, read at one instant.
struct TcpCarried {
  // Data bytes that arrived in order, whether or not the application has
  // read them yet (the peer's FIN is not data and is left out).
  uint64_t received = 0;
  // Bytes the peer has acknowledged, segments acknowledged selectively past
  // a loss included (as whole segments). On the end that opened the
  // connection some kernels count its SYN here: take the figure once
  // connected as the zero point.
  uint64_t acked = 0;
};
// nullopt where the system cannot tell (older kernels than Linux 4.1).
std::optional<TcpCarried> SocketBytesCarried(int fd);

// Drops up to max queued bytes of a non-blocking TCP socket without
// copying them. Returns the number dropped, 0 at the peer's end of stream,
// or the error: ErrorCode::kWouldBlock when nothing is queued.
[[nodiscard]] ErrorOr<uint64_t> DiscardQueued(int fd, uint64_t max);

// Bytes the application has written to a connected TCP socket since it was
// opened, sent or still queued. nullopt as for SocketBytesConsumed.
std::optional<uint64_t> SocketBytesWritten(int fd);

// What the peer has acknowledged of a TCP connection plus what the socket
// still holds, sent or not: the application's written total up to a
// constant (a counted SYN), so only the difference of two readings means
// anything. Unlike SocketBytesWritten it does not count a segment twice
// when the host's own queue drops it and TCP sends it again as new data.
std::optional<uint64_t> SocketBytesAckedOrQueued(int fd);

// Writes what a non-blocking TCP socket takes now of the buffers, in order.
// Returns the bytes written, or the error: ErrorCode::kWouldBlock when the
// socket's buffer is full, kBrokenPipe when the peer is gone. Never raises
// SIGPIPE.
[[nodiscard]] ErrorOr<uint64_t> SendSome(int fd, const iovec* iov, int count);

// Keeps at most about this many written bytes waiting in the socket to be
// sent. False where the system cannot.
bool LimitUnsentBytes(int fd, uint32_t bytes);

enum class Readiness { kTimedOut, kWritable, kPeerSpoke };
// Waits until the socket can take more data, or the peer sent something,
// closed or failed (kPeerSpoke, which wins over writable), or the timeout
// passed.
Readiness WaitWritable(int fd, std::chrono::milliseconds timeout);

// Makes waits for data on the socket (WaitReadable, poll) end only once at
// least this many bytes are queued, or at the end of the stream. False where
// the system cannot.
bool SetWakeThreshold(int fd, uint32_t bytes);

// Waits until the socket has something to read, has ended or failed, or
// the timeout passed; true unless the timeout passed.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

}  // namespace ploz
