/*
 * Reads a password file into accounts while leaving no copy of its text in the read buffer.
 * ReadUsersFile checks the opened descriptor, fills one buffer of fixed size, has ParseUsers copy
 * the names and passwords out of it, and then wipes it. The accounts returned still hold plain
 * passwords, so the caller has to pass them to WipePasswords once the hashes are made. Parsing
 * stops at the first fault, and no partial list is returned.
 */
#include "standin/access/users_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace standin {
namespace {

// Takes an unsigned char because a plain char may be signed, and the bytes of UTF-8 text from 0x80
// up would then compare as less than 0x20.
bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

std::string LineError(const std::string& path, size_t line, const std::string& what) {
  return path + ": line " + std::to_string(line) + ": " + what;
}

// The mask drops the file type that st_mode also carries: 0100644 becomes "0644".
std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

ploz::ErrorOr<std::vector<Account>> ParseUsers(std::string_view text, const std::string& path) {
  std::vector<Account> out;
  std::set<std::string> names;
  size_t number = 0;
  // Each round cuts one line off the front of text. A final "\n" leaves text empty, so it does not
  // count as a further line.
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Measured before the "\r" is removed, so that a "\r" counts towards the limit.
    if (line.size() > kMaxUsersLineBytes) {
      return ploz::Error(
          LineError(path, number, "longer than " + std::to_string(kMaxUsersLineBytes) + " bytes"));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Passed-over lines have been counted already, which keeps the numbers in errors equal to
    // those an editor shows. A name that begins with '#' cannot be given.
    if (line.empty() || line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return ploz::Error(LineError(path, number, "no ':' between name and password"));
    }
    std::string_view name = line.substr(0, colon), password = line.substr(colon + 1);
    if (name.empty()) return ploz::Error(LineError(path, number, "no name before ':'"));
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return c == ' ' || IsControl(static_cast<unsigned char>(c)); })) {
      return ploz::Error(LineError(path, number, "a blank or control byte in the name"));
    }
    if (password.empty()) return ploz::Error(LineError(path, number, "no password after ':'"));
    if (std::any_of(password.begin(), password.end(),
                    [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
      return ploz::Error(LineError(path, number, "a control byte in the password"));
    }
    if (!names.insert(std::string(name)).second) {
      return ploz::Error(LineError(path, number, "account " + std::string(name) + " given twice"));
    }
    out.push_back({std::string(name), std::string(password)});
  }
  if (out.empty()) return ploz::Error(path + ": no account in the file");
  return out;
}

ploz::ErrorOr<std::vector<Account>> ReadUsersFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO, which the fstat below
  // then refuses.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ploz::Error("cannot open " + path + ": " + strerror(errno));
  // What is checked is the file opened, not whatever the name points at later.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ploz::Error(path + " is not a regular file");
  }
  // Only read and write bits count: 0700 & 066 is 0 and passes, 0620 & 066 is 020 and does not.
  if (st.st_mode & 066) {
    close(fd);
    return ploz::Error(
        path + " holds passwords and its group or others may read or write it (mode " +
        ModeText(st.st_mode) + "): make it the owner's only (chmod 600 " + path + ")");
  }
  // The one byte beyond the limit is how an oversized file shows itself: got can then reach
  // kMaxUsersFileBytes + 1. Sized once, the string never reallocates and so leaves no unwiped copy
  // behind.
  std::string text(kMaxUsersFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno before the message is built.
      int err = errno;
      close(fd);
      OPENSSL_cleanse(text.data(), text.size());
      return ploz::Error("cannot read " + path + ": " + strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  ploz::ErrorOr<std::vector<Account>> accounts =
      got > kMaxUsersFileBytes
          ? ploz::ErrorOr<std::vector<Account>>(ploz::Error(
                path + " is larger than " + std::to_string(kMaxUsersFileBytes) + " bytes"))
          : ParseUsers(std::string_view(text.data(), got), path);
  // Must come after ParseUsers, which works on a view of this buffer; the accounts hold strings of
  // their own.
  OPENSSL_cleanse(text.data(), text.size());
  return accounts;
}

void WipePasswords(std::vector<Account>* accounts) {
  for (Account& a : *accounts) {
    // The bytes go before clear(), which only sets the length to zero. OPENSSL_cleanse is used
    // because a compiler may leave out a plain memset of memory that is not read again.
    OPENSSL_cleanse(a.password.data(), a.password.size());
    a.password.clear();
  }
}

}  // namespace standin
