/*
 * Creates a file in steps that leave the target name untouched until the content is complete:
 * parents, a temporary file, mode, text, fsync, close, then a hard link to the final name. Once
 * the temporary file exists, each failure path removes it; parent directories already made stay.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ploz {
namespace {

Error SystemError(const std::string& op, const std::string& path, int err) {
  return Error(err == EACCES || err == EPERM ? ErrorCode::kPermissionDenied : ErrorCode::kNone,
               op + " " + path + ": " + std::strerror(err));
}

std::optional<Error> MakeParents(const std::string& path) {
  // Starting at 1 skips a leading slash. "/a/b/c" makes "/a" and then "/a/b"; the last component
  // is the file's own and is not made.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SystemError("mkdir", dir, errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> WriteNewFile(const std::string& path, std::string_view text, mode_t mode) {
  // An early answer that avoids creating directories for nothing; the link further down is what
  // decides.
  if (::access(path.c_str(), F_OK) == 0) return Error(ErrorCode::kExists, path);
  if (auto err = MakeParents(path)) return err;
  // A hidden name beside the target: a crash between the steps leaves a
  // dot file that nothing scanning the directory takes for the real one.
  const size_t slash = path.rfind('/');
  // "/a/b" gives "/a/.b.XXXXXX". Staying in the same directory also keeps both names on one
  // filesystem, which link() requires.
  std::string tmpl = slash == std::string::npos
                         ? "." + path + ".XXXXXX"
                         : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return SystemError("create", tmpl, errno);
  const std::string tmp(name.data());
  auto fail = [&](const std::string& op, const std::string& what) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return SystemError(op, what, err);
  };
  // mkstemp creates the file as 0600, and fchmod, unlike open, is not subject to the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod", tmp);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp);
    }
    // write may take only part of the text, so the loop resumes after what was accepted.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync", tmp);
  if (::close(fd) != 0) {
    // The descriptor is not to be closed a second time, so fail must see it as gone.
    fd = -1;
    return fail("close", tmp);
  }
  fd = -1;
  // link() refuses an existing name, so a file that appeared since the
  // check above is never overwritten.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      ::unlink(tmp.c_str());
      return Error(ErrorCode::kExists, path);
    }
    return fail("link", path);
  }
  ::unlink(tmp.c_str());
  return std::nullopt;
}

}  // namespace ploz
