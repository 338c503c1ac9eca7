// The one runtime record of the process and the step registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
  mutable std::mutex mu;
  std::vector<std::string> entries;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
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
  APIServerResponse APIServerlist;  // guarded by serversMu while probes run
  TestResults Results;              // lists guarded by resultsMu
  std::string AppVersion;
  bool DebugEnabled = false;
  bool SilentMode = false;
  UserFlags userFlags;  // see Flags(); UploadStreams changes under flagsMu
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

  // Locks of the record. CurrentlyDoing is read by the buffer-bloat probe's
  // task while the step task moves it on, so it lives behind its own lock.
  mutable std::mutex resultsMu;
  // Serialises error reports: the first fatal one ends the process while
  // holding it, so a second is never printed.
  std::mutex errorMu;
  mutable std::mutex serversMu;
  mutable std::mutex flagsMu;

  UserFlags& Flags() { return userFlags; }
  const UserFlags& Flags() const { return userFlags; }

  // The phase as text: empty until the first test sets it.
  std::string CurrentlyDoing() const;
  bool IsCurrentlyDoing(Phase phase) const;
  void SetCurrentlyDoing(Phase phase);

 private:
  mutable std::mutex phaseMu_;
  std::string currentlyDoing_;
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
