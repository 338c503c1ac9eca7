#include "selection/latency_probes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "api/http_client.h"
#include "base/first_error.h"
#include "base/mutex.h"
#include "base/number_text.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "core/server_address.h"
#include "core/settings.h"
#include "platform/icmp_echo.h"

namespace ploz {

namespace {
constexpr const char* TextNearestServers = "Selecting nearest servers";
}  // namespace
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRootCheckWait = 1000ms;
constexpr std::chrono::milliseconds kIcmpProbeWait = 4000ms;
constexpr std::chrono::milliseconds kHttpProbeLimit = 1000ms;

using Probe = void (*)(PlozAppRuntime&, const std::string&, std::shared_ptr<CompletionCounter>,
                       std::shared_ptr<FirstError>, size_t, size_t);

struct Target {
  std::string address;
  size_t i, k;
};

// Every address of every server, in list order, with its indices.
std::vector<Target> Targets(PlozAppRuntime& R, size_t* servers) {
  MutexLock lock(R.serversMu);
  std::vector<Target> out;
  const auto& list = R.APIServerlist.Servers;
  *servers = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t k = 0; k < list[i].IpList.size(); ++k) out.push_back({list[i].IpList[k], i, k});
  }
  return out;
}

// HTTP probes outlive nothing but their own request; each runs on a thread
// of its own so that the pass lasts as long as the slowest one. A probe that
// cannot start fails as one whose request failed.
void StartAll(PlozAppRuntime& R, const std::vector<Target>& targets, Probe probe,
              const std::shared_ptr<CompletionCounter>& counter,
              const std::shared_ptr<FirstError>& failure) {
  for (const Target& t : targets) {
    counter->Add();
    if (auto err = StartDetached(probe, std::ref(R), t.address, counter, failure, t.i, t.k)) {
      failure->Keep(Error("Probe of " + t.address + ": " + err->message()));
      counter->Done();
    }
  }
}

// The ICMP targets of one echo run: every distinct address once, resolved,
// with the servers (one entry per occurrence) its reply is a sample of.
struct EchoTargets {
  std::vector<std::string> dotted;
  std::map<std::string, std::vector<size_t>> serversOf;  // by dotted address
};

void AddSample(PlozAppRuntime& R, size_t i, std::chrono::nanoseconds t) {
  double ms = PingSampleMs(t);
  MutexLock lock(R.serversMu);
  R.APIServerlist.Servers[i].Pings.push_back(ms);
}

}  // namespace

double PingSampleMs(std::chrono::nanoseconds rtt) {
  return std::max(round(std::chrono::duration<double, std::milli>(rtt).count(), 2), 0.01);
}

namespace {

void StoreAverages(PlozAppRuntime& R) {
  MutexLock lock(R.serversMu);
  for (APIServer& s : R.APIServerlist.Servers) {
    if (s.Pings.empty()) {
      s.AvgPing = std::numeric_limits<double>::quiet_NaN();  // no sample: 0/0
      continue;
    }
    double sum = 0;
    for (double p : s.Pings) sum += p;
    s.AvgPing = round(sum / static_cast<double>(s.Pings.size()), 2);
  }
}

std::optional<Error> Stage(PlozAppRuntime& R, Probe probe, const char* kind, const char* doneText) {
  size_t servers = 0;
  std::vector<Target> targets = Targets(R, &servers);
  LogAdd(R, std::string("Performing ") + kind + " ping to " + std::to_string(servers) + " servers");
  auto counter = std::make_shared<CompletionCounter>();
  auto failure = std::make_shared<FirstError>();
  StartAll(R, targets, probe, counter, failure);
  counter->Wait();
  if (auto err = failure->Get()) return err;
  LogAdd(R, doneText);
  StoreAverages(R);
  return std::nullopt;
}

std::optional<Error> FourPasses(PlozAppRuntime& R, std::optional<Error> (*stage)(PlozAppRuntime&)) {
  std::string dots;
  for (int pass = 1; pass <= 4; ++pass) {
    if (auto err = stage(R)) return err;
    dots += '.';
    std::printf("\r%s%s%s", TextNearestServers, dots.c_str(), pass == 4 ? "\n" : "");
    std::fflush(stdout);
  }
  return std::nullopt;
}

}  // namespace

std::string HttpProbeURL(const std::string& address) {
  return TestServerURL(JoinHostPort(address, GetSettings().TestPort), "/front/0k");
}

// One echo run carries the probes of a whole pass (and the trials of the
// root check): one raw socket sees every echo reply of the host, so a socket
// per address would hand each of them every other probe's replies as well,
// and a pass over many servers would run out of descriptors.
bool isUserRoot(PlozAppRuntime& R) {
  size_t servers = 0;
  EchoRun run;
  run.family = TestFamily(R.Flags());
  std::set<std::string> seen;
  for (const Target& t : Targets(R, &servers)) {
    // An address that does not resolve in the test's family ends its trial quietly.
    ErrorOr<std::string> dotted = ResolveAddress(t.address, run.family);
    if (dotted.ok() && seen.insert(dotted.value()).second) run.addresses.push_back(dotted.value());
  }
  if (run.addresses.empty()) return R.isRoot.load();
  run.MaxWait = kRootCheckWait;
  run.EndWhenAllAnswered = true;
  run.OnReply = [&R](const std::string&, std::chrono::nanoseconds) { R.isRoot.store(true); };
  if (auto err = RunEcho(run)) {
    if (IsListenError(*err)) R.isRoot.store(false);
  }
  return R.isRoot.load();
}

std::optional<Error> IcmpPingStage(PlozAppRuntime& R) {
  size_t servers = 0;
  std::vector<Target> targets = Targets(R, &servers);
  LogAdd(R, "Performing ICMP ping to " + std::to_string(servers) + " servers");
  EchoTargets echo;
  const AddressFamily family = TestFamily(R.Flags());
  for (const Target& t : targets) {
    ErrorOr<std::string> dotted = ResolveAddress(t.address, family);
    if (!dotted.ok()) {
      return Error(ErrorCode::kAborted, "Error\n" + dotted.error().message());
    }
    std::vector<size_t>& of = echo.serversOf[dotted.value()];
    if (of.empty()) echo.dotted.push_back(dotted.value());
    of.push_back(t.i);
  }
  if (!echo.dotted.empty()) {
    EchoRun run;
    run.family = family;
    run.addresses = echo.dotted;
    run.MaxWait = kIcmpProbeWait;
    // The pass is over once every address answered; a silent one holds it
    // for the whole wait.
    run.EndWhenAllAnswered = true;
    run.OnReply = [&R, &echo](const std::string& dotted, std::chrono::nanoseconds rtt) {
      // A zero time is another run's reply: the probe is over, with no sample.
      if (rtt.count() == 0) return;
      auto of = echo.serversOf.find(dotted);
      if (of == echo.serversOf.end()) return;
      for (size_t i : of->second) AddSample(R, i, rtt);
    };
    if (auto err = RunEcho(run)) {
      if (err->Is(ErrorCode::kOutOfResources)) {
        // Rights would not help here: say what is missing.
        return Error("Unable to perform ICMP Ping: " + err->message());
      }
      // Every probe of the pass fails to open its socket.
      if (IsListenError(*err)) return errICMPpingfailure;
      return Error(ErrorCode::kAborted, "");
    }
  }
  LogAdd(R, "ICMP Pings complete");
  StoreAverages(R);
  return std::nullopt;
}

void HttpPing(PlozAppRuntime& R, const std::string& address,
              std::shared_ptr<CompletionCounter> counter, std::shared_ptr<FirstError> failure,
              size_t i, size_t) {
  HttpRequest req;
  req.url = HttpProbeURL(address);
  req.headers = {"User-Agent: " + R.UserAgent};
  req.timeout = kHttpProbeLimit;
  req.headersOnly = true;
  req.family = TestFamily(R.Flags());
  HttpResponse resp;
  auto start = std::chrono::steady_clock::now();
  auto err = HttpDo(req, &resp);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (err) {
    // A server slower than the limit only loses its sample.
    if (!err->Is(ErrorCode::kTimedOut)) failure->Keep(*err);
  } else if (elapsed.count() != 0) {
    AddSample(R, i, elapsed);
  }
  counter->Done();
}

std::optional<Error> HttpPingStage(PlozAppRuntime& R) {
  return Stage(R, HttpPing, "Http", "HTTP Pings complete");
}

std::optional<Error> PerformICMPPings(PlozAppRuntime& R) {
  return FourPasses(R, IcmpPingStage);
}
std::optional<Error> PerformHTTPPings(PlozAppRuntime& R) {
  return FourPasses(R, HttpPingStage);
}

}  // namespace ploz
