/*
 * Starts the programs under test as child processes, collects what they print and parses speeds
 * out of it. Children begin in Spawn, which lays the caller's variables over the inherited
 * environment. RunProcess waits for the end and reads through pipes, while Standin and Background
 * leave their child running with its output in a log file that is reread on demand. Standin must
 * come first in a test: its constructor returns once the settings file exists, and those settings
 * become the environment that clients are started with.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Folds a wait status into one number, with death by signal as 128 plus the signal: a child ended
// by SIGKILL (9) gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Later entries win, so extra overrides what is inherited, and a later duplicate in extra
// overrides an earlier one. The split is at the first '=', so "A=b=c" sets A to "b=c"; an entry
// without '=' is dropped.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const std::string& kv : extra) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// fork + exec with stdin from /dev/null; stdout and stderr to the given fds.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& cwd, int outFd, int errFd) {
  // All strings and pointer arrays are built before the fork: if the test has other threads, the
  // child may not allocate memory between fork and exec. The pointers refer into args and envv,
  // which therefore have to outlive the execve.
  std::vector<std::string> envv = MergedEnv(env);
  std::vector<char*> argp, envp;
  argp.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (auto& e : envv) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
    // O_CLOEXEC originals close by themselves.
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(path.c_str(), argp.data(), envp.data());
    // Reached only if execve failed. The caller sees a plain exit status: 127 here, 126 for a
    // working directory that could not be entered.
    _exit(127);
  }
  return pid;
}

}  // namespace

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::seconds timeout,
                         const std::string& cwd) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = Spawn(path, args, env, cwd, outPipe[1], errPipe[1]);
  // The parent has to give up its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);

  ProcessResult r;
  auto deadline = Clock::now() + timeout;
  // Both pipes are watched together, since a child blocked on a full stderr pipe would never
  // finish its stdout.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Output read so far is kept. The child is reaped below, so a run cut off here normally has
      // timedOut set and exit status 137.
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and retires the
      // slot.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitStatus = DecodeStatus(status);
  return r;
}

bool IsRoot() {
  return geteuid() == 0;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ploz-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the writable string.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so callers can poll for content that is
// yet to come.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Standin::Standin(std::vector<std::string> extraArgs) : Standin(std::move(extraArgs), {}) {}

Standin::Standin(std::vector<std::string> extraArgs, std::vector<std::string> launcher)
    : launcher_(std::move(launcher)) {
  logPath_ = dir_.path() + "/standin.log";
  std::string envFile = dir_.path() + "/client.env";
  std::vector<std::string> args = {
      "--state-dir", dir_.path() + "/state", "--env-file", envFile,          "--api-port",
      "0",           "--test-port",          "0",          "--control-port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (launcher_.empty()) {
    pid_ = Spawn(STANDIN_BIN, args, {}, "", logFd, logFd);
  } else {
    std::vector<std::string> all(launcher_.begin() + 1, launcher_.end());
    all.push_back(STANDIN_BIN);
    all.insert(all.end(), args.begin(), args.end());
    pid_ = Spawn(launcher_[0], all, {}, "", logFd, logFd);
  }
  close(logFd);

  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("ploz-standin exited early: " + ReadFile(logPath_));
    }
    if (std::filesystem::exists(envFile)) {
      std::istringstream in(ReadFile(envFile));
      for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) settings_[line.substr(0, eq)] = line.substr(eq + 1);
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("ploz-standin did not write its settings: " + ReadFile(logPath_));
}

// Asks with SIGTERM and resorts to SIGKILL after 10 s. The child is reaped before dir_ is
// destroyed, so its state directory does not vanish under it.
Standin::~Standin() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Standin::setting(const std::string& name) const {
  auto it = settings_.find(name);
  return it == settings_.end() ? "" : it->second;
}

std::vector<std::string> Standin::ClientEnv() const {
  std::vector<std::string> env;
  for (auto& [k, v] : settings_) env.push_back(k + "=" + v);
  return env;
}

std::string Standin::Output() const {
  return ReadFile(logPath_);
}

void Standin::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

ProcessResult Standin::Launch(const std::string& path, const std::vector<std::string>& args) const {
  if (launcher_.empty()) return RunProcess(path, args, {}, std::chrono::seconds(30));
  std::vector<std::string> all(launcher_.begin() + 1, launcher_.end());
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess(launcher_[0], all, {}, std::chrono::seconds(30));
}

// Without curl's --fail, an HTTP error page still counts as success and its body is returned; an
// empty string means that curl failed or the body was empty.
std::string Standin::Fetch(const std::string& url) const {
  ProcessResult r =
      Launch("/usr/bin/curl", {"-sS", "--noproxy", "*", "--cacert", setting("PLOZ_CA_FILE"), url});
  return r.exitStatus == 0 ? r.out : "";
}

// The state directory is the one given to the constructor, which ties the command to this
// instance.
ProcessResult Standin::Admin(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"admin", "--state-dir", dir_.path() + "/state"};
  all.insert(all.end(), args.begin(), args.end());
  return Launch(STANDIN_BIN, all);
}

Background::Background(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  logPath_ = dir_.path() + "/output.log";
  int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Both outputs share one open file and thus one offset, so they interleave in the log instead of
  // overwriting each other.
  pid_ = Spawn(path, args, env, "", logFd, logFd);
  close(logFd);
}

Background::~Background() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string Background::Output() const {
  return ReadFile(logPath_);
}

// Counts matches from the start of the log on every round, so n is a total since the program
// started, not since the last call: waiting for a second login takes n = 2.
bool Background::WaitForOutput(const std::string& text, int n,
                               std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string out = Output();
    int found = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
      ++found;
    }
    if (found >= n) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Background::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

// Returns -1 on timeout and leaves the child running, still owned by this object; a later Wait or
// the destructor can reap it.
int Background::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once reaped, the pid may be reused by the system, so Signal and the destructor must no longer
  // act on it.
  pid_ = -1;
  return DecodeStatus(status);
}

ProcessResult RunPlozcli(const Standin& s, const std::vector<std::string>& args,
                         std::vector<std::string> extraEnv, std::chrono::seconds timeout,
                         const std::string& cwd) {
  std::vector<std::string> env = s.ClientEnv();
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return RunProcess(PLOZCLI_BIN, args, env, timeout, cwd);
}

// A carriage return ends a line too, which separates progress texts that overwrite each other on a
// terminal. "a\rb\n" gives "a", "b" and a final empty string.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : out) {
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  lines.push_back(cur);
  return lines;
}

namespace {

// The last matching line wins; -1 means none matched. Units step by 1024, so "2.5 Megabit/sec"
// yields 2.5 * 1048576 = 2621440.
double LastRate(const std::string& out, const std::regex& re) {
  double bps = -1;
  for (const std::string& line : Lines(out)) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    double unit = m[2] == "bits"      ? 1
                  : m[2] == "Kilobit" ? 1024
                  : m[2] == "Megabit" ? 1048576
                                      : 1073741824;
    bps = std::stod(m[1]) * unit;
  }
  return bps;
}

// LastRate relies on these two groups, number then unit, being the first in the whole pattern; a
// prefix may add only non-capturing groups.
const char kRate[] = R"(([0-9.]+) (bits|Kilobit|Megabit|Gigabit)/sec)";

}  // namespace

double LastSpeed(const std::string& out, const std::string& direction) {
  return LastRate(out, std::regex("Current " + direction + " speed = " + kRate));
}

double FinalSpeed(const std::string& out, const std::string& direction) {
  // The direction must open the line or follow a space, so it does not match as the tail of a
  // longer word.
  return LastRate(out, std::regex("^(?:.* )?" + direction + " : " + kRate));
}

}  // namespace e2e
