#include "throughput/chunked_filler.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "core/trace_log.h"
#include "platform/bulk_socket.h"
#include "throughput/upload.h"

namespace ploz {

int BodyFillerFile() {
  // Never closed: streams of an earlier test may still be sending from it
  // while a later test starts. It is not mapped, so it adds nothing to the
  // process's resident set.
  static const int file = [] {
    constexpr size_t kPiece = 64 * 1024;  // a whole number of filler blocks
    static_assert(kBodyChunk % kPiece == 0);
    std::string piece(kPiece, '\0');
    FillFromBlock(piece.data(), piece.size());
    ErrorOr<int> f = SealedMemoryFile("ploz-upload-body", piece, kBodyChunk / kPiece);
    if (!f.ok()) {
      TraceInfo("ploz", "BodyFillerFile", f.error().message());
      return -1;
    }
    return f.value();
  }();
  return file;
}

std::string_view BodyFiller() {
  // Never freed, for the same reason as the file.
  static const std::string filler = [] {
    std::string f(kBodyChunk, '\0');
    FillFromBlock(f.data(), f.size());
    return f;
  }();
  return filler;
}

ChunkedFillerSender::ChunkedFillerSender(int fd, uint64_t size, int file)
    : fd_(fd), file_(file), remaining_(size) {
  NextChunk();
}

void ChunkedFillerSender::NextChunk() {
  len_ = static_cast<size_t>(std::min<uint64_t>(remaining_, kBodyChunk));
  last_ = len_ == remaining_;
  headLen_ = len_ == 0 ? 0 : static_cast<size_t>(std::snprintf(head_, sizeof head_, "%zx\r\n", len_));
  off_ = 0;
  total_ = len_ == 0 ? 0 : headLen_ + len_ + 2;
}

int64_t ChunkedFillerSender::Step() {
  static constexpr char kCrlf[] = "\r\n";
  if (off_ == total_) {
    if (remaining_ == 0) return 0;
    NextChunk();
  }
  int64_t k;
  if (file_ >= 0 && off_ >= headLen_ && off_ < headLen_ + len_) {
    k = SendFromFile(fd_, file_, off_ - headLen_, headLen_ + len_ - off_);
    if (k < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      TraceInfo("ploz", "ChunkedFillerSender", "Cannot send from the memory file; sending from memory");
      file_ = -1;
      return 0;
    }
  } else if (file_ >= 0) {
    // The chunk's head, or the line end after its data. The data, or the
    // next chunk, follows at once, so neither goes out as a small segment of
    // its own; only the line end of the last chunk is not held, since what
    // follows it is libcurl's.
    const bool inHead = off_ < headLen_;
    const iovec part = inHead ? iovec{head_ + off_, headLen_ - off_}
                              : iovec{const_cast<char*>(kCrlf) + (off_ - headLen_ - len_),
                                      total_ - off_};
    k = SendSome(fd_, &part, 1, inHead || !last_);
  } else {
    const std::string_view filler = BodyFiller();
    const iovec chunk[3] = {{head_, headLen_},
                            {const_cast<char*>(filler.data()), len_},
                            {const_cast<char*>(kCrlf), 2}};
    // The part of the chunk still to go.
    iovec rest[3];
    int n = 0;
    for (size_t i = 0, start = 0; i < 3; start += chunk[i].iov_len, ++i) {
      const size_t end = start + chunk[i].iov_len;
      if (end <= off_) continue;
      const size_t skip = off_ > start ? off_ - start : 0;
      rest[n++] = {static_cast<char*>(chunk[i].iov_base) + skip, chunk[i].iov_len - skip};
    }
    k = SendSome(fd_, rest, n);
  }
  if (k < 0) return -1;
  if (k == 0) {
    // A socket that takes nothing without saying why has been shut down.
    errno = EPIPE;
    return -1;
  }
  // Only filler bytes count, not the framing around them.
  const size_t from = std::max(off_, headLen_);
  const size_t to = std::min(off_ + static_cast<size_t>(k), headLen_ + len_);
  off_ += static_cast<size_t>(k);
  const size_t moved = to > from ? to - from : 0;
  remaining_ -= moved;
  return static_cast<int64_t>(moved);
}

}  // namespace ploz
