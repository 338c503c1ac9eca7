#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ploz {

std::optional<Error> OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Inherited by the programs we run, like any standard descriptor.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      return Error("cannot open /dev/null for descriptor " + std::to_string(fd) + ": " +
                   std::strerror(errno));
    }
    // The lowest free number is taken, and every lower one is open by now,
    // so this is fd itself; moved there should that ever not hold.
    if (opened != fd) {
      int moved = ::dup2(opened, fd);
      ::close(opened);
      if (moved < 0) {
        return Error("cannot put /dev/null on descriptor " + std::to_string(fd) + ": " +
                     std::strerror(errno));
      }
    }
  }
  return std::nullopt;
}

}  // namespace ploz
