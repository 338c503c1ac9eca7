// The one runtime record of the process and the step registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/results.h"
#include "core/servers.h"

namespace ploz {

// Every user setting. Counts and time limits stay as the text the user
// typed; each reader converts them (ParseDecimal) so that "ten" reads as 0.
struct UserFlags {
  std::string UploadStreams;
  std::string UploadTimeLimit;
  std::string UploadStreamsPerServer;
  std::string DownloadStreams;
  std::string DownloadTimeLimit;
  std::string DownloadStreamsPerServer;
  std::string WebUsername;
  std::string WebPassword;
  std::string APIkey;
  bool PrintLog = false;
  std::string Output;
  bool UploadOnly = false;
  bool DownloadOnly = false;
  bool DaemonMode = false;
  std::string DaemonAdditionalFlag;
  std::string Comment;
  std::string AuthFile;
  std::string MachineName;
  std::string TotalStreams;
  std::string Platform;
  bool Ipv4 = false;
  bool Ipv6 = false;
  std::string LatLong;
  int64_t Hertz = 0;
};

// The in-memory test log of the current test: its entries, the instant its
// clock counts from, and the lock both are read and written under (probes
// and streams log from their own tasks).
struct TestLog {
  mutable Mutex mu;
  std::vector<std::string> entries GUARDED_BY(mu);
  std::chrono::steady_clock::time_point start GUARDED_BY(mu) = std::chrono::steady_clock::now();
};

struct PlozAppRuntime;
using StepAction = std::function<void(PlozAppRuntime&)>;

struct Plozmethod {
  std::string Name;
  StepAction Action;
};

struct PlozAppRuntime {
  std::vector<Plozmethod> regDmethods;
  std::string Tempkey;
  std::string Postkey;
  // The probes, the streams' starters and the buffer-bloat probe read it
  // from their own tasks.
  APIServerResponse APIServerlist GUARDED_BY(serversMu);
  // Its lists and texts; its speeds and byte counts are atomics, reached
  // through Counter() without the lock.
  TestResults Results GUARDED_BY(resultsMu);
  std::string AppVersion;
  bool DebugEnabled = false;
  bool SilentMode = false;
  // See Flags(); UploadStreams changes under flagsMu_ while a test runs,
  // so it is read and lowered through UploadStreamsNow and
  // LowerUploadStreams then.
  UserFlags userFlags;
  TestLog MemLog;
  std::string UserAgent;
  std::atomic<bool> runningTest{false};
  std::atomic<bool> isRoot{false};
  std::string MODE;
  std::atomic<bool> FatalError{false};
  bool RunningViaSpecialDaemonMode = false;
  std::string APPNumberVersion;
  std::chrono::steady_clock::time_point TestStartTime{};
  std::atomic<int64_t> ErrorCount{0};
  // The process-wide request counter of the request tag.
  std::atomic<int64_t> IncNumber{0};
  // Which test the per-test lists belong to: raised under resultsMu each
  // time they are reset, so a task left over from an earlier test can tell
  // that its test is over and add nothing to the next one's lists.
  std::atomic<uint64_t> TestSerial{0};
  // The process arguments as the entry received them, program name first;
  // the service wrapper takes the daemon command's arguments by position.
  std::vector<std::string> ProcessArgs;

  // Locks of the record, in the order they are taken (doc/design.md, "State
  // and locks"): the ranking holds serversMu while it reads the flags, logs,
  // stores the latency results and may report a fatal error; an error
  // report logs while it holds errorMu. The others are taken alone.
  mutable Mutex serversMu ACQUIRED_BEFORE(flagsMu_, resultsMu, errorMu, MemLog.mu);
  mutable Mutex resultsMu;
  // Serialises error reports: the first fatal one ends the process while
  // holding it, so a second is never printed.
  Mutex errorMu ACQUIRED_BEFORE(MemLog.mu);

  UserFlags& Flags() { return userFlags; }
  const UserFlags& Flags() const { return userFlags; }

  // UploadStreams as it stands: failing upload streams lower it while a
  // test runs.
  std::string UploadStreamsNow() const EXCLUDES(flagsMu_);
  // Lowers UploadStreams by one; false, and unchanged, when none would be
  // left.
  bool LowerUploadStreams() EXCLUDES(flagsMu_);

  // One of Results' atomics (&TestResults::Upload, Download, up_bytes,
  // down_bytes): they need no lock, so this is the one way to them past
  // Results' guard.
  std::atomic<uint64_t>& Counter(std::atomic<uint64_t> TestResults::*which)
      NO_THREAD_SAFETY_ANALYSIS {
    return Results.*which;
  }

  // The phase as text: empty until the first test sets it. The
  // buffer-bloat probe's task reads it while the step task moves it on.
  std::string CurrentlyDoing() const EXCLUDES(phaseMu_);
  bool IsCurrentlyDoing(Phase phase) const EXCLUDES(phaseMu_);
  void SetCurrentlyDoing(Phase phase) EXCLUDES(phaseMu_);

 private:
  mutable Mutex flagsMu_;
  mutable Mutex phaseMu_;
  std::string currentlyDoing_ GUARDED_BY(phaseMu_);
};

// The process-wide handle to the record (the entry calls it R). Only the
// entry reads it: everything below the command line is handed the record.
extern PlozAppRuntime* IR;

// Creates the record, points IR at it and sets the version texts; the steps
// are registered by the command line's layer. Safe to call again in tests:
// it replaces the record.
PlozAppRuntime& NewRuntime();

void Register(PlozAppRuntime& R, StepName name, StepAction action);

// Runs every registered action named cmd, in registration order, stopping as
// soon as a fatal error has been recorded.
void Run(PlozAppRuntime& R, StepName cmd);

// Resets the per-test result lists and notes the test start time.
void PreSpeedTestTasks(PlozAppRuntime& R);

// Reads a decimal integer: an optional sign and digits only; anything else
// (blanks included, or a value out of range) reads as 0.
int64_t ParseDecimal(std::string_view text);

// Version texts.
inline constexpr const char* kAppVersion = "0.1 - 13-Dec-2016";

}  // namespace ploz
