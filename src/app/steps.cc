#include "app/steps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/auth.h"
#include "api/server_list.h"
#include "base/mutex.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "report/results_output.h"
#include "report/results_upload.h"
#include "selection/family_filter.h"
#include "selection/latency_probes.h"
#include "selection/ranking.h"
#include "throughput/bufferbloat.h"
#include "throughput/monitor.h"

namespace ploz {
namespace {

// With ICMP the buffer-bloat probe samples the idle line this long before
// the download test loads it.
constexpr int kIdleLineSeconds = 5;

void Report(PlozAppRuntime& R, const std::optional<Error>& err) {
  if (err) HandleError(R, *err, kFatal);
}

// The buffer-bloat probe outlives its step: past its error bound it ends
// the run itself, in daemon mode the agent's test child.
void EndOnBufferbloatErrors() {
  ExitProgram(1);
}

// The transfer tests' progress line.
void ShowOnStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<Error> SelectServers(PlozAppRuntime& R) {
  if (auto err = RequestServerList(R)) return err;
  KeepTestFamily(R);

  LogAdd(R, "Checking if root access available");
  const bool root = isUserRoot(R);
  if (root) {
    LogAdd(R, "User is root, performing ICMP Pings");
    if (auto err = PerformICMPPings(R)) return err;
  } else {
    LogAdd(R, "No root, performing pings using HTTP proxy");
    if (auto err = PerformHTTPPings(R)) return err;
  }

  LogAdd(R, "Sorting list of servers by ping times");
  {
    // In daemon mode the previous test's buffer-bloat task may still read the
    // plan until its next tick.
    MutexLock lock(R.serversMu);
    cleanTable(R);
    std::sort(R.APIServerlist.Servers.begin(), R.APIServerlist.Servers.end(), ByPing);
    createVirtualservercombinations(R);
    if (auto err = storePingData(R)) return err;
  }

  if (auto err = StartDetached(BufferBloatTester, std::ref(R), EndOnBufferbloatErrors)) {
    // The test goes on without buffer-bloat samples.
    LogAdd(R, "Bufferbloat Error = " + err->message());
  }
  if (root) {
    LogAdd(R, "Delaying for " + std::to_string(kIdleLineSeconds) + "s bufferbloat testing");
    std::this_thread::sleep_for(std::chrono::seconds(kIdleLineSeconds));
  }
  return std::nullopt;
}

}  // namespace

void RegisterSteps(PlozAppRuntime& R) {
  Register(R, "StartSpeedTestDownload", PerformDownloadSpeedTest);
  Register(R, "StartSpeedTestUpload", PerformUploadSpeedTest);
  Register(R, "Results", OutputResults);
  Register(R, "APIauth", APIauth);
  Register(R, "APIservers", APIservers);
  Register(R, "PushResultstoServer", PushResultstoServer);
}

void APIauth(PlozAppRuntime& R) {
  Report(R, ObtainTempkey(R));
}

void APIservers(PlozAppRuntime& R) {
  Report(R, SelectServers(R));
}

void PerformDownloadSpeedTest(PlozAppRuntime& R) {
  Report(R, Monitor(R, ShowOnStandardOutput).RunDownload());
}

void PerformUploadSpeedTest(PlozAppRuntime& R) {
  Report(R, Monitor(R, ShowOnStandardOutput).RunUpload());
}

void PushResultstoServer(PlozAppRuntime& R) {
  Report(R, PostResults(R));
}

void OutputResults(PlozAppRuntime& R) {
  Report(R, ShowResults(R));
}

}  // namespace ploz
