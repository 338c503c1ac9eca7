/*
 * Creates the per-test records and runs the steps registered on them. NewRuntime comes first, then
 * Register fills the step list that Run searches by name. PreSpeedTestTasks empties the result
 * lists and starts the test clock. Flags and phase each have their own mutex, as other threads may
 * read them mid-test.
 */
#include "core/runtime.h"

#include <memory>
#include <vector>

#include "base/number_text.h"

namespace ploz {

// The newest record, or null before the first NewRuntime; it does not own it.
PlozAppRuntime* IR = nullptr;

std::string PlozAppRuntime::UploadStreamsNow() const {
  MutexLock lock(flagsMu_);
  return userFlags.UploadStreams;
}

// Reads and writes under one lock, so two streams failing together lower the count by two. From
// "2" it stores "1" and returns true; the next call returns false and leaves "1".
bool PlozAppRuntime::LowerUploadStreams() {
  MutexLock lock(flagsMu_);
  int64_t left = ParseDecimal(userFlags.UploadStreams) - 1;
  if (left <= 0) return false;
  userFlags.UploadStreams = std::to_string(left);
  return true;
}

std::string PlozAppRuntime::CurrentlyDoing() const {
  MutexLock lock(phaseMu_);
  return currentlyDoing_;
}

bool PlozAppRuntime::IsCurrentlyDoing(Phase phase) const {
  MutexLock lock(phaseMu_);
  return currentlyDoing_ == phase.name();
}

void PlozAppRuntime::SetCurrentlyDoing(Phase phase) {
  MutexLock lock(phaseMu_);
  currentlyDoing_ = phase.name();
}

PlozAppRuntime& NewRuntime() {
  // A record lives until the process ends: concurrent tasks that outlive a
  // test (streams winding down) may still hold it, so none is ever freed.
  // Every record stays listed here, so a replaced one is still owned.
  static Mutex mu;
  // The vector is never deleted either, so no destructor at exit frees records that threads still
  // use.
  static auto* records PT_GUARDED_BY(mu) = new std::vector<std::unique_ptr<PlozAppRuntime>>();
  auto* R = new PlozAppRuntime();
  {
    MutexLock lock(mu);
    records->emplace_back(R);
  }
  IR = R;
  R->RunningViaSpecialDaemonMode = false;
  R->DebugEnabled = false;
  R->SilentMode = false;
  R->AppVersion = kAppVersion;
  // Keeps the part before " - ", or the whole text if there is none, since find then returns npos.
  R->APPNumberVersion = R->AppVersion.substr(0, R->AppVersion.find(" - "));
  R->UserAgent = "PLOZCLI v" + R->AppVersion;
  return *R;
}

void Register(PlozAppRuntime& R, StepName name, StepAction action) {
  R.regDmethods.push_back(Plozmethod{std::string(name.name()), std::move(action)});
}

// Does not stop at the first match: a name registered twice runs twice, in order, unless the first
// run sets FatalError.
void Run(PlozAppRuntime& R, StepName cmd) {
  for (const Plozmethod& m : R.regDmethods) {
    if (m.Name != cmd.name()) continue;
    if (R.FatalError.load()) return;
    m.Action(R);
  }
}

void PreSpeedTestTasks(PlozAppRuntime& R) {
  {
    MutexLock lock(R.resultsMu);
    R.Results.UpValues.clear();
    R.Results.DownValues.clear();
    R.Results.ping_chart_ms.clear();
    R.Results.ping_servers_locations.clear();
    R.Results.ping_servers_rids.clear();
    R.Results.BufferbloatPings.clear();
    // Advanced under the same lock as the clearing, so a holder of resultsMu sees the new serial
    // only with emptied lists.
    R.TestSerial.fetch_add(1);
  }
  R.TestStartTime = std::chrono::steady_clock::now();
}

// Unreadable text counts as 0, so callers cannot tell it from a real "0".
int64_t ParseDecimal(std::string_view text) {
  return ParseIntegerText(text).value_or(0);
}

}  // namespace ploz
