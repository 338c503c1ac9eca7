#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace ploz {
namespace {

// What a child finds on 0, 1 and 2 after closing some and calling the
// helper: 'n' for /dev/null, 'p' for the pipe it left there, '-' for a
// closed one, '?' for anything else; "fail" when the helper failed.
std::string DescriptorsAfter(bool close0, bool close1, bool close2) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    struct stat null;
    ::stat("/dev/null", &null);
    // A pipe end on every slot first, so that an open one is recognisable,
    // then the report channel moved out of the way.
    int report = ::fcntl(out[1], F_DUPFD, 10);
    int spare[2];
    if (::pipe(spare) != 0) ::_exit(3);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(spare[1], fd);
    if (close0) ::close(0);
    if (close1) ::close(1);
    if (close2) ::close(2);
    std::string seen;
    if (OpenClosedStandardDescriptors()) {
      seen = "fail";
    } else {
      struct stat pipeStat;
      ::fstat(spare[1], &pipeStat);
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
          seen += '-';
        } else if (S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev) {
          seen += 'n';
        } else if (st.st_ino == pipeStat.st_ino && st.st_dev == pipeStat.st_dev) {
          seen += 'p';
        } else {
          seen += '?';
        }
      }
    }
    (void)!::write(report, seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[16];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST(StandardDescriptors, ClosedOnesGetDevNullOpenOnesAreKept) {
  struct Case {
    bool close0, close1, close2;
    const char* want;
  } cases[] = {
      {false, false, false, "ppp"}, {true, false, false, "npp"}, {false, true, false, "pnp"},
      {false, false, true, "ppn"},  {true, false, true, "npn"},  {false, true, true, "pnn"},
      {true, true, true, "nnn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescriptorsAfter(c.close0, c.close1, c.close2), c.want)
        << c.close0 << c.close1 << c.close2;
  }
}

}  // namespace
}  // namespace ploz
