// Test-only helpers for code that sends ICMP echoes: a thread in a private
// network namespace (only loopback, with or without the kernel's echo
// answers) and a thread without the right to open raw sockets. Threads the
// function starts inherit both, so whole probe passes can run inside.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace ploz::testing {

inline bool IsRoot() {
  return geteuid() == 0;
}

// Runs fn on a new thread in a fresh network namespace whose loopback is up.
// With answerEcho false the kernel of that namespace ignores every echo
// request, so its loopback addresses really do not answer.
inline bool RunInPrivateNetwork(bool answerEcho, const std::function<void()>& fn,
                                std::string* why) {
  bool ok = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) close(s);
    if (!up) {
      *why = std::string("bringing lo up: ") + std::strerror(errno);
      return;
    }
    // Network sysctls follow the namespace of the thread that opens them.
    int fd = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
    const char* value = answerEcho ? "0" : "1";
    bool set = fd >= 0 && write(fd, value, 1) == 1;
    if (fd >= 0) close(fd);
    if (!set) {
      *why = std::string("icmp_echo_ignore_all: ") + std::strerror(errno);
      return;
    }
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

// Runs fn on a new thread whose effective capabilities lack CAP_NET_RAW.
// Capabilities are per thread, so the rest of the process keeps its rights.
inline bool RunWithoutRawSockets(const std::function<void()>& fn, std::string* why) {
  bool ok = false;
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) {
      *why = std::string("capget: ") + std::strerror(errno);
      return;
    }
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    if (syscall(SYS_capset, &hdr, data) != 0) {
      *why = std::string("capset: ") + std::strerror(errno);
      return;
    }
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

}  // namespace ploz::testing
