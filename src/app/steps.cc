#include "app/steps.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api/auth.h"
#include "api/server_list.h"
#include "base/mutex.h"
#include "core/detached_task.h"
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

}  // namespace

void RegisterSteps(PlozAppRuntime& R) {
  Register(R, "StartSpeedTestDownload", PerformDownloadSpeedTest);
  Register(R, "StartSpeedTestUpload", PerformUploadSpeedTest);
  Register(R, "Results", OutputResults);
  Register(R, "APIauth", APIauth);
  Register(R, "APIservers", APIservers);
  Register(R, "PushResultstoServer", PushResultstoServer);
}

void APIservers(PlozAppRuntime& R) {
  if (!RequestServerList(R)) return;
  KeepTestFamily(R);

  LogAdd(R, "Checking if root access available");
  const bool root = isUserRoot(R);
  if (root) {
    LogAdd(R, "User is root, performing ICMP Pings");
    PerformICMPPings(R);
  } else {
    LogAdd(R, "No root, performing pings using HTTP proxy");
    PerformHTTPPings(R);
  }

  LogAdd(R, "Sorting list of servers by ping times");
  {
    // In daemon mode the previous test's buffer-bloat task may still read the
    // plan until its next tick.
    MutexLock lock(R.serversMu);
    cleanTable(R);
    std::sort(R.APIServerlist.Servers.begin(), R.APIServerlist.Servers.end(), ByPing);
    createVirtualservercombinations(R);
    storePingData(R);
  }

  if (auto err = StartDetached(BufferBloatTester, std::ref(R))) {
    // The test goes on without buffer-bloat samples.
    LogAdd(R, "Bufferbloat Error = " + err->message());
  }
  if (root) {
    LogAdd(R, "Delaying for " + std::to_string(kIdleLineSeconds) + "s bufferbloat testing");
    std::this_thread::sleep_for(std::chrono::seconds(kIdleLineSeconds));
  }
}

}  // namespace ploz
