#include "throughput/chunked_filler.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/bulk_socket.h"
#include "platform/posix_error.h"
#include "throughput/filler.h"

namespace ploz {
namespace {

// A chunk's data is gathered from this many bytes of filler: copying from
// a source that stays in the cache costs the kernel less than reading a
// whole chunk's worth of distinct memory for every send (a 1 MiB source
// measured about 15% more CPU per byte on loopback).
constexpr size_t kPieceSize = 64 * 1024;
static_assert(kPieceSize % 1024 == 0, "a whole number of filler blocks");
// A chunk's head, its data in pieces (one more where a partial send left
// the data starting inside a piece) and its line end.
constexpr int kMaxParts = 1 + static_cast<int>(kBodyChunk / kPieceSize) + 1 + 1;

}  // namespace

std::string_view FillerPiece() {
  // Never freed: streams of an earlier test may still be sending from it
  // while a later test starts.
  static const std::string piece = [] {
    std::string p(kPieceSize, '\0');
    FillFromBlock(p.data(), p.size());
    return p;
  }();
  return piece;
}

ChunkedFillerSender::ChunkedFillerSender(int fd, uint64_t size) : fd_(fd), remaining_(size) {
  NextChunk();
}

void ChunkedFillerSender::NextChunk() {
  len_ = static_cast<size_t>(std::min<uint64_t>(remaining_, kBodyChunk));
  headLen_ =
      len_ == 0 ? 0 : static_cast<size_t>(std::snprintf(head_, sizeof head_, "%zx\r\n", len_));
  off_ = 0;
  total_ = len_ == 0 ? 0 : headLen_ + len_ + 2;
}

ErrorOr<uint64_t> ChunkedFillerSender::Step() {
  static constexpr char kCrlf[] = "\r\n";
  if (off_ == total_) {
    if (remaining_ == 0) return uint64_t{0};
    NextChunk();
  }
  // What is left of the chunk, from off_ on.
  const std::string_view piece = FillerPiece();
  iovec parts[kMaxParts];
  int n = 0;
  size_t pos = off_;
  if (pos < headLen_) {
    parts[n++] = {head_ + pos, headLen_ - pos};
    pos = headLen_;
  }
  while (pos < headLen_ + len_) {
    const size_t at = (pos - headLen_) % piece.size();
    const size_t take = std::min(piece.size() - at, headLen_ + len_ - pos);
    parts[n++] = {const_cast<char*>(piece.data()) + at, take};
    pos += take;
  }
  parts[n++] = {const_cast<char*>(kCrlf) + (pos - headLen_ - len_), total_ - pos};
  ErrorOr<uint64_t> sent = SendSome(fd_, parts, n);
  if (!sent.ok()) return sent;
  const size_t k = static_cast<size_t>(sent.value());
  // A socket that takes nothing without saying why has been shut down.
  if (k == 0) return PosixError("send", EPIPE);
  // Only filler bytes count, not the framing around them.
  const size_t from = std::max(off_, headLen_);
  const size_t to = std::min(off_ + k, headLen_ + len_);
  off_ += k;
  const size_t moved = to > from ? to - from : 0;
  remaining_ -= moved;
  return uint64_t{moved};
}

}  // namespace ploz
