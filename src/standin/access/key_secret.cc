/*
 * Keeps the signing secret as a line of hex digits in a file, created on first use and read back
 * on later ones. Creation ends in the same read as an existing file gets, so both pass the same
 * checks. The secret is handed on as text, its digits neither decoded nor changed in case.
 */
#include "standin/access/key_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standin/store/secrets.h"

namespace standin {
namespace {

constexpr size_t kLeastDigits = 32;
constexpr size_t kMostBytes = 4096;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

ploz::ErrorOr<std::string> ReadKeySecret(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ploz::Error("cannot read " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ploz::Error(path + " is not a regular file");
  }
  // Any bit for group or others refuses the file, execute included: 0600 & 077 is 0, 0640 & 077 is
  // 040.
  if (st.st_mode & 077) {
    close(fd);
    return ploz::Error(path + " may be read by its group or others: chmod 600 " + path);
  }
  std::string text(kMostBytes, '\0');
  ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  if (n < 0) return ploz::Error("cannot read " + path + ": " + std::strerror(errno));
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t digits = 0;
  for (char c : text) {
    if (!IsHexDigit(c)) return ploz::Error(path + " holds something else than hex digits");
    ++digits;
  }
  if (digits < kLeastDigits) {
    return ploz::Error(path + " holds fewer than " + std::to_string(kLeastDigits) + " hex digits");
  }
  return text;
}

ploz::ErrorOr<std::string> LoadOrMakeKeySecret(const std::string& path) {
  // O_EXCL lets just one caller create the file; where it exists already, EEXIST leads to the read
  // below and the secret in it is kept.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string text = RandomHex(32) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The call stands before "&& ok" so that fsync and close still run after a failed write, and
    // the descriptor is not leaked.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok) {
      // A partly written file left behind would be taken for the existing secret at the next
      // start.
      unlink(path.c_str());
      return ploz::Error("cannot write " + path + ": " + std::strerror(errno));
    }
  } else if (errno != EEXIST) {
    return ploz::Error("cannot write " + path + ": " + std::strerror(errno));
  }
  return ReadKeySecret(path);
}

}  // namespace standin
