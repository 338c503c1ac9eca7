// Makes the calling process unable to start threads, as a process limit
// would, for tests of what happens when a thread cannot be started. Only
// for a child process of a test (a death test): it gives up root rights,
// since the limit does not bind root.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ploz::fixture {

inline void ForbidNewThreads() {
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
    std::perror("setuid");
    std::abort();
  }
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) {
    std::perror("setrlimit");
    std::abort();
  }
}

}  // namespace ploz::fixture
