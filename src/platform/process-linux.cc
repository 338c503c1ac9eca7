/*
 * Starts child processes with posix_spawn, waits for them and turns how they ended into one
 * integer. RunCommand looks a program up in PATH and collects its output through a pipe, while
 * RunSelf starts the running executable again with extra environment entries and leaves its output
 * streams alone. Both give the child /dev/null as standard input and reset its signals, and both
 * block the calling thread until the child has ended. EndWithParent is the child's half: called
 * there, it ties the child's life to the process that started it.
 */
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/process.h"

extern char** environ;

namespace ploz {

void ShareOneHeap() {
#ifdef __GLIBC__
  // Threads then share a single arena, at the price of waiting for each other's allocations.
  mallopt(M_ARENA_MAX, 1);
#endif
}

namespace {

// Spawn attributes that give the child no blocked signals and default
// actions, whatever the agent set up for itself.
class ChildSignals {
 public:
  ChildSignals() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this a child could inherit an
    // ignored SIGPIPE and miss the end of its reader.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // The mask and the default set above take effect only through these flags.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~ChildSignals() { posix_spawnattr_destroy(&attr_); }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The result borrows the strings' buffers, so the vector passed in must outlive it unchanged; the
// closing null is what exec takes as the end of the list.
std::vector<char*> ArgvOf(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The exit status, or 128 + the signal that ended the child.
ErrorOr<int> WaitForChild(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Error(std::string("waitpid: ") + std::strerror(errno));
  }
  // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

ErrorOr<CommandOutput> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("no command to run");
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  FileActions actions;
  // The duplicates on 1 and 2 survive exec, while the pipe's own descriptors close there through
  // O_CLOEXEC.
  posix_spawn_file_actions_adddup2(actions.get(), pipefd[1], 1);
  posix_spawn_file_actions_adddup2(actions.get(), pipefd[1], 2);
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ChildSignals attr;
  std::vector<char*> args = ArgvOf(argv);
  pid_t pid = -1;
  // Our copy of the write end is closed right after the spawn, since read would otherwise never
  // reach the end of the pipe.
  int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Error(argv[0] + ": " + std::strerror(rc));
  }
  CommandOutput out;
  char buf[4096];
  // Drained before the wait: a child that fills the pipe blocks until someone reads, and would
  // never exit.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipefd[0]);
  ErrorOr<int> status = WaitForChild(pid);
  if (!status.ok()) return status.error();
  out.status = status.value();
  return out;
}

ErrorOr<int> RunSelf(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extraEnvironment) {
  if (argv.empty()) return Error("no arguments for the child");
  // The running file itself, even when a package upgrade has replaced or
  // removed the path it was started from since.
  static constexpr char kSelf[] = "/proc/self/exe";
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ChildSignals attr;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> args = ArgvOf(argv);
  std::vector<char*> envp = ArgvOf(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kSelf, actions.get(), attr.get(), args.data(), envp.data());
  if (rc != 0) return Error(std::string(kSelf) + ": " + std::strerror(rc));
  return WaitForChild(pid);
}

void EndWithParent(int parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone between the spawn and the line above, and
  // then no signal comes.
  if (::getppid() != parent) ExitProcess(1);
}

ErrorOr<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink cuts a long path silently, so a full buffer counts as truncated; the longest path
  // accepted is 4095 bytes.
  if (static_cast<size_t>(n) == sizeof buf) return Error("the executable's path is too long");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace ploz
