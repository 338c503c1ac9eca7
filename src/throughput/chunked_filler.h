// The body of an upload written straight to its socket: the filler in
// chunks of at most kBodyChunk bytes, each starting at the filler block's
// first byte, in HTTP/1.1 chunked framing up to, not including, the last
// (empty) chunk, which libcurl writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ploz {

inline constexpr size_t kBodyChunk = 1 << 20;

// The chunk as a sealed in-memory file, which the kernel sends from without
// copying: -1 where the system cannot make one. Made once, on first use.
int BodyFillerFile();

// The same chunk in memory, made only when first needed.
std::string_view BodyFiller();

// Sends one body to a non-blocking TCP socket, a step at a time, so that
// the caller can wait, look at its stop flag and at early answers between
// steps. Each chunk's data goes from the filler file (when one is given), its
// framing by small writes around it; where the file cannot be sent from,
// or none is given, whole chunks go from the filler in memory.
class ChunkedFillerSender {
 public:
  // file: BodyFillerFile(), or -1 to send from memory.
  ChunkedFillerSender(int fd, uint64_t size, int file);

  // Sends what the socket takes now. Returns the filler bytes that went
  // (0 when only framing did), or -1 with errno set as SendSome does
  // (EAGAIN or EWOULDBLOCK when the socket is full).
  int64_t Step();

  // Every byte of the body went, the last chunk's line end included.
  bool Done() const { return remaining_ == 0 && off_ == total_; }
  // The last step ended a chunk, line end included.
  bool BetweenChunks() const { return total_ > 0 && off_ == total_; }
  uint64_t remaining() const { return remaining_; }
  // Whether chunk data still goes from the file.
  bool FromFile() const { return file_ >= 0; }

 private:
  void NextChunk();

  int fd_;
  int file_;
  uint64_t remaining_;  // filler bytes not yet sent
  // The chunk on its way: its head, len_ filler bytes and a line end;
  // off_ of its total_ bytes have gone.
  char head_[24] = {};
  size_t headLen_ = 0, len_ = 0, off_ = 0, total_ = 0;
  bool last_ = false;
};

}  // namespace ploz
