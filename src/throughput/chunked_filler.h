// The body of an upload written straight to its socket: the filler in
// chunks of at most kBodyChunk bytes, each starting at the filler block's
// first byte, in HTTP/1.1 chunked framing up to, not including, the last
// (empty) chunk, which libcurl writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ploz {

inline constexpr size_t kBodyChunk = 1 << 20;

// The filler the chunks' data is gathered from, a whole number of filler
// blocks: small enough to stay in the core's cache however many streams
// send from it.
std::string_view FillerPiece();

// Sends one body to a non-blocking TCP socket a step at a time, so that the
// caller can wait, look at its stop flag and at early answers between steps.
// Each step is one write of what is left of the current chunk, its head,
// data and line end gathered from one constant piece of filler.
class ChunkedFillerSender {
 public:
  ChunkedFillerSender(int fd, uint64_t size);

  // Sends what the socket takes now of the current chunk. Returns the filler
  // bytes that went (0 when only framing did), or the error as SendSome
  // gives it (ErrorCode::kWouldBlock when the socket is full).
  [[nodiscard]] ErrorOr<uint64_t> Step();

  // Every byte of the body went, the last chunk's line end included.
  bool Done() const { return remaining_ == 0 && off_ == total_; }
  // The last step ended a chunk, line end included.
  bool BetweenChunks() const { return total_ > 0 && off_ == total_; }
  uint64_t remaining() const { return remaining_; }

 private:
  void NextChunk();

  int fd_;
  uint64_t remaining_;  // filler bytes not yet sent
  // The chunk on its way: its head, len_ filler bytes and a line end;
  // off_ of its total_ bytes have gone.
  char head_[24] = {};
  size_t headLen_ = 0, len_ = 0, off_ = 0, total_ = 0;
};

}  // namespace ploz
