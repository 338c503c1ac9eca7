// Runs the real plozcli against a real ploz-standin over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace e2e {

struct ProcessResult {
  int exitStatus = -1;  // exit code, or 128 + signal number
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs path with args; env entries "NAME=value" are added to (and override)
// this process's environment. Kills the child after timeout.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(180),
                         const std::string& cwd = "");

bool IsRoot();

// A temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// One stand-in service on ephemeral loopback ports, in its own state
// directory. extraArgs go to ploz-standin as given, for example
// {"--fail", "auth_status=401"}.
class Standin {
 public:
  explicit Standin(std::vector<std::string> extraArgs = {});
  // The same, started (and its admin commands and fetches run) through
  // launcher, for example {"/usr/sbin/ip", "netns", "exec", "NAME"}; the
  // launcher must exec the command in its own process.
  Standin(std::vector<std::string> extraArgs, std::vector<std::string> launcher);
  ~Standin();  // SIGTERM, then waits; SIGKILL after 10 s
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // The client settings the stand-in wrote (PLOZ_API_URL, ...).
  const std::map<std::string, std::string>& settings() const { return settings_; }
  std::string setting(const std::string& name) const;
  // The settings as "NAME=value" entries for RunProcess.
  std::vector<std::string> ClientEnv() const;
  const std::string& stateDir() const { return dir_.path(); }
  // What the stand-in printed so far (stdout and stderr interleaved).
  std::string Output() const;
  void Signal(int sig) const;
  // Runs "ploz-standin admin --state-dir ... args".
  ProcessResult Admin(const std::vector<std::string>& args) const;
  // GET an https address of the stand-in with its CA; the body, or "" on failure.
  std::string Fetch(const std::string& url) const;

 private:
  // Runs path with args through the launcher, if there is one.
  ProcessResult Launch(const std::string& path, const std::vector<std::string>& args) const;

  TempDir dir_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  std::string logPath_;
  std::map<std::string, std::string> settings_;
};

// A process left running in the background, its stdout and stderr going
// to one file; SIGKILL on destruction if it is still running.
class Background {
 public:
  Background(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string Output() const;
  // Waits until the output holds text at least n times.
  bool WaitForOutput(const std::string& text, int n = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void Signal(int sig) const;
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  TempDir dir_;
  std::string logPath_;
  pid_t pid_ = -1;
};

// Runs build/plozcli with args against s; extraEnv entries override.
ProcessResult RunPlozcli(const Standin& s, const std::vector<std::string>& args,
                         std::vector<std::string> extraEnv = {},
                         std::chrono::seconds timeout = std::chrono::seconds(180),
                         const std::string& cwd = "");

// The lines of a program's output, split at every carriage return and line
// feed (the progress line rewrites itself with carriage returns).
std::vector<std::string> Lines(const std::string& out);

// The last "Current <direction> speed = " entry of the echoed test log, in
// bits per second (the text has two decimals of its unit); -1 if none.
double LastSpeed(const std::string& out, const std::string& direction);

// The figure of the results line ("Download : 9.54 Megabit/sec Upload :
// ..."), in bits per second; -1 if none.
double FinalSpeed(const std::string& out, const std::string& direction);

}  // namespace e2e
