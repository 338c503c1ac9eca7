/*
 * Maps an errno value to an error code and a text; values without a code of their own keep kNone
 * and are told apart by the text.
 */
#include "platform/posix_error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace ploz {

Error PosixError(std::string_view context, int err) {
  // Tested outside the switch because the two may be the same number, which duplicate case labels
  // would not allow.
  if (err == EAGAIN || err == EWOULDBLOCK) return Error(ErrorCode::kWouldBlock, std::string());
  ErrorCode code = ErrorCode::kNone;
  switch (err) {
    case EPIPE:
      code = ErrorCode::kBrokenPipe;
      break;
    case EACCES:
    case EPERM:
      code = ErrorCode::kPermissionDenied;
      break;
    case ETIMEDOUT:
      code = ErrorCode::kTimedOut;
      break;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      code = ErrorCode::kOutOfResources;
      break;
    default:
      break;
  }
  char buf[256];
  std::string text(context);
  text += ": ";
  // The returned pointer is used, not buf: the GNU variant may return a static string and leave
  // buf unwritten.
  text += strerror_r(err, buf, sizeof buf);
  return Error(code, std::move(text));
}

}  // namespace ploz
