#include "throughput/bufferbloat.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/number_text.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/results.h"
#include "core/runtime.h"
#include "core/server_address.h"
#include "core/trace_log.h"
#include "platform/icmp_echo.h"
#include "throughput/ticker.h"

namespace ploz {

namespace {
// More probe errors than this end the process.
constexpr int64_t ExitIFErrorCountGreaterThan = 100;
}  // namespace
namespace {

// The completion counter of one tick. The reply and idle callbacks may run
// on different threads; the exchange lets exactly one of them (or the
// probe itself) lower the counter.
struct Completion {
  std::latch wg{1};
  std::atomic<bool> lowered{false};

  bool Lower() {
    if (lowered.exchange(true)) return false;
    wg.count_down();
    return true;
  }
};

constexpr std::chrono::milliseconds kEchoWait{4000};

// A sample of test number `test`, dropped when a later test has begun.
void AddSample(PlozAppRuntime& R, uint64_t test, PlozBBP sample) {
  MutexLock lock(R.resultsMu);
  if (R.TestSerial.load() != test) return;
  R.Results.BufferbloatPings.push_back(std::move(sample));
}

void BufferBloatPing(PlozAppRuntime& R, void (*tooManyErrors)(), uint64_t test,
                     const std::string& ip, std::shared_ptr<Completion> wg,
                     const std::string& phase) {
  TraceStart("ploz", "BufferBloatPing");
  TraceInfo("ploz", "BufferBloatPing", "phase = " + phase);
  if (!R.isRoot.load()) {
    wg->Lower();
    return;
  }
  const AddressFamily family = TestFamily(R.Flags());
  ErrorOr<std::string> dotted = ResolveAddress(ip, family);
  if (!dotted.ok()) {
    LogAdd(R, "Bufferbloat Error = " + dotted.error().message());
    TraceInfo("ploz", "BufferBloatPing", "Error = " + dotted.error().message());
    if (R.ErrorCount.fetch_add(1) + 1 > ExitIFErrorCountGreaterThan) tooManyErrors();
    wg->Lower();
    return;
  }
  EchoRun run;
  run.addresses = {dotted.value()};
  run.family = family;
  run.MaxWait = kEchoWait;
  // The tick is settled at the reply; holding the socket longer only hands
  // it the next ticks' replies too.
  run.EndWhenAllAnswered = true;
  run.OnReply = [wg, phase, test, &R](const std::string&, std::chrono::nanoseconds rtt) {
    // A zero time marks a reply that belongs to another run: it settles the
    // tick without a sample.
    if (rtt.count() != 0) {
      TraceInfo("ploz", "BufferBloatPing", "Completed bufferbloat ping");
      double ms = std::chrono::duration<double>(rtt).count() * 1000;
      AddSample(R, test, PlozBBP{round(ms, 2), phase});
    }
    if (wg->Lower()) TraceInfo("ploz", "BufferBloatPing", "Finalizing...");
  };
  run.OnIdle = [wg] {
    if (wg->Lower()) TraceInfo("ploz", "BufferBloatPing", "Idling out");
  };
  std::optional<Error> err = RunEcho(run);
  wg->Lower();
  if (err && IsListenError(*err)) return;
  TraceDone("ploz", "BufferBloatPing");
}

}  // namespace

void BufferBloatTester(PlozAppRuntime& R, void (*tooManyErrors)()) {
  TraceStart("ploz", "BufferBloatTester");
  uint64_t test;
  {
    MutexLock lock(R.resultsMu);
    R.Results.BufferbloatPings.clear();
    test = R.TestSerial.load();
  }
  std::string server;
  {
    MutexLock lock(R.serversMu);
    if (R.APIServerlist.Servers.empty() || R.APIServerlist.VirtualServers.empty()) return;
    server = R.APIServerlist.VirtualServers.front().Server;
  }
  // The entry's address without its port (and an IPv6 literal without
  // its brackets): what the server list gave.
  const std::string ip = HostOf(server);
  LogAdd(R, "Bufferbloat test server = " + ip);
  TraceInfo("ploz", "BufferBloatTester", "Server = " + ip);

  Ticker ticker(std::chrono::seconds(1));
  for (;;) {
    ticker.Wait();
    const std::string phase = R.CurrentlyDoing();
    TraceInfo("ploz", "BufferBloatTester", "IR.CurrentlyDoing = " + phase);
    TraceInfo("ploz", "BufferBloatTester", "R.CurrentlyDoing = " + phase);
    if (R.TestSerial.load() != test) {
      TraceInfo("ploz", "BufferBloatTester", "A new test began; this probe ends with its own");
      return;
    }
    if (phase == Phase("done").name()) {
      TraceInfo("ploz", "BufferBloatTester", "Sending quit signal to BufferBloatTester");
      TraceInfo("ploz", "BufferBloatTester", "Quit signal received");
      TraceInfo("ploz", "BufferBloatTester", "Stopped Ticker");
      return;
    }
    auto wg = std::make_shared<Completion>();
    // The probe may outlive this tick (its echo run lasts up to 4 s after the
    // tick is settled), so it owns its share of the counter.
    if (auto err =
            StartDetached(BufferBloatPing, std::ref(R), tooManyErrors, test, ip, wg, phase)) {
      // A probe that cannot start is a probe error, counted like one.
      LogAdd(R, "Bufferbloat Error = " + err->message());
      if (R.ErrorCount.fetch_add(1) + 1 > ExitIFErrorCountGreaterThan) tooManyErrors();
      continue;
    }
    wg->wg.wait();
  }
}

}  // namespace ploz
