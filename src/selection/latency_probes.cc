#include "selection/latency_probes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "api/http_client.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/number_text.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "platform/icmp_echo.h"
#include "platform/process.h"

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
                       size_t, size_t);

struct Target {
  std::string address;
  size_t i, k;
};

// Every address of every server, in list order, with its indices.
std::vector<Target> Targets(PlozAppRuntime& R, size_t* servers) {
  std::lock_guard lock(R.serversMu);
  std::vector<Target> out;
  const auto& list = R.APIServerlist.Servers;
  *servers = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t k = 0; k < list[i].IpList.size(); ++k) out.push_back({list[i].IpList[k], i, k});
  }
  return out;
}

// Probes outlive their pass (an echo run waits out its time after the first
// reply), so they run detached and own what they share.
void StartAll(PlozAppRuntime& R, const std::vector<Target>& targets, Probe probe,
              const std::shared_ptr<CompletionCounter>& counter) {
  for (const Target& t : targets) {
    counter->Add();
    std::thread(probe, std::ref(R), t.address, counter, t.i, t.k).detach();
  }
}

void AddSample(PlozAppRuntime& R, size_t i, std::chrono::nanoseconds t) {
  double ms = PingSampleMs(t);
  std::lock_guard lock(R.serversMu);
  R.APIServerlist.Servers[i].Pings.push_back(ms);
}

}  // namespace

double PingSampleMs(std::chrono::nanoseconds rtt) {
  return std::max(round(std::chrono::duration<double, std::milli>(rtt).count(), 2), 0.01);
}

namespace {

void Stage(PlozAppRuntime& R, Probe probe, const char* kind, const char* doneText) {
  size_t servers = 0;
  std::vector<Target> targets = Targets(R, &servers);
  LogAdd(R, std::string("Performing ") + kind + " ping to " + std::to_string(servers) + " servers");
  auto counter = std::make_shared<CompletionCounter>();
  StartAll(R, targets, probe, counter);
  counter->Wait();
  LogAdd(R, doneText);

  std::lock_guard lock(R.serversMu);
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

void FourPasses(PlozAppRuntime& R, void (*stage)(PlozAppRuntime&)) {
  std::string dots;
  for (int pass = 1; pass <= 4; ++pass) {
    stage(R);
    dots += '.';
    std::printf("\r%s%s%s", TextNearestServers, dots.c_str(), pass == 4 ? "\n" : "");
    std::fflush(stdout);
  }
}

// Lowers a counter at most once, whichever way the probe ends first.
class LowerOnce {
 public:
  explicit LowerOnce(std::shared_ptr<CompletionCounter> c) : counter_(std::move(c)) {}
  void operator()() {
    if (!done_.exchange(true)) counter_->Done();
  }

 private:
  std::shared_ptr<CompletionCounter> counter_;
  std::atomic<bool> done_{false};
};

}  // namespace

std::string HttpProbeURL(const std::string& address) {
  return "http://" + address + ":" + std::to_string(GetSettings().TestPort) + "/front/0k";
}

void isRootCheckbyICMPping(PlozAppRuntime& R, const std::string& address,
                           std::shared_ptr<CompletionCounter> counter, size_t, size_t) {
  if (!ResolveIPv4(address).ok()) {
    counter->Done();
    return;
  }
  LowerOnce lower(std::move(counter));
  EchoRun run;
  run.addresses = {address};
  run.MaxWait = kRootCheckWait;
  run.OnReply = [&R](const std::string&, std::chrono::nanoseconds) { R.isRoot.store(true); };
  run.OnIdle = [&lower] { lower(); };
  if (auto err = RunEcho(run)) {
    if (IsListenError(*err)) R.isRoot.store(false);
    lower();
  }
}

bool isUserRoot(PlozAppRuntime& R) {
  size_t servers = 0;
  auto counter = std::make_shared<CompletionCounter>();
  StartAll(R, Targets(R, &servers), isRootCheckbyICMPping, counter);
  counter->Wait();
  return R.isRoot.load();
}

void IcmpPing(PlozAppRuntime& R, const std::string& address,
              std::shared_ptr<CompletionCounter> counter, size_t i, size_t) {
  if (ErrorOr<std::string> dotted = ResolveIPv4(address); !dotted.ok()) {
    std::printf("Error\n%s\n", dotted.error().message().c_str());
    ExitProcess(1);
  }
  LowerOnce lower(std::move(counter));
  EchoRun run;
  run.addresses = {address};
  run.MaxWait = kIcmpProbeWait;
  run.OnReply = [&R, &lower, i](const std::string&, std::chrono::nanoseconds rtt) {
    // A zero time is another run's reply: the probe is over, with no sample.
    if (rtt.count() != 0) AddSample(R, i, rtt);
    lower();
  };
  run.OnIdle = [&lower] { lower(); };
  if (auto err = RunEcho(run)) {
    if (!IsListenError(*err)) ExitProcess(1);
    HandleError(R, errICMPpingfailure, kFatal);
    lower();
  }
}

void HttpPing(PlozAppRuntime& R, const std::string& address,
              std::shared_ptr<CompletionCounter> counter, size_t i, size_t) {
  HttpRequest req;
  req.url = HttpProbeURL(address);
  req.headers = {"User-Agent: " + R.UserAgent};
  req.timeout = kHttpProbeLimit;
  req.headersOnly = true;
  HttpResponse resp;
  auto start = std::chrono::steady_clock::now();
  auto failure = HttpDo(req, &resp);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (failure) {
    // A server slower than the limit only loses its sample.
    if (!failure->Is(ErrorCode::kTimedOut)) HandleError(R, *failure, kFatal);
  } else if (elapsed.count() != 0) {
    AddSample(R, i, elapsed);
  }
  counter->Done();
}

void IcmpPingStage(PlozAppRuntime& R) {
  Stage(R, IcmpPing, "ICMP", "ICMP Pings complete");
}
void HttpPingStage(PlozAppRuntime& R) {
  Stage(R, HttpPing, "Http", "HTTP Pings complete");
}

void PerformICMPPings(PlozAppRuntime& R) {
  FourPasses(R, IcmpPingStage);
}
void PerformHTTPPings(PlozAppRuntime& R) {
  FourPasses(R, HttpPingStage);
}

}  // namespace ploz
