#include "platform/posix_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ploz {
namespace {

// The codes callers branch on, and the text for the rest. Would-block
// carries no text: it is never shown, and making one would cost every
// full or empty socket an allocation.
TEST(PosixErrorTest, ErrnoBecomesACodeAndAText) {
  struct Case {
    int err;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {EAGAIN, ErrorCode::kWouldBlock, ""},
      {EWOULDBLOCK, ErrorCode::kWouldBlock, ""},
      {EPIPE, ErrorCode::kBrokenPipe, "write: Broken pipe"},
      {EACCES, ErrorCode::kPermissionDenied, "write: Permission denied"},
      {ETIMEDOUT, ErrorCode::kTimedOut, "write: Connection timed out"},
      {EMFILE, ErrorCode::kOutOfResources, "write: Too many open files"},
      {ECONNRESET, ErrorCode::kNone, "write: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    const Error e = PosixError("write", c.err);
    EXPECT_TRUE(e.Is(c.code)) << c.err << ": " << e.message();
    EXPECT_EQ(e.message(), c.message) << c.err;
  }
}

}  // namespace
}  // namespace ploz
