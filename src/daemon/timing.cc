#include "daemon/timing.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "base/mutex.h"
#include "core/runtime.h"

namespace ploz {

Clock::Duration DaemonTiming::Seconds(int64_t n) const {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(n)) / scale;
}

int64_t DaemonTiming::WholeSeconds(Clock::Duration d) const {
  return d / Seconds(1);
}

UniformDraw SystemUniformDraw() {
  struct Source {
    Mutex mu;
    std::mt19937_64 gen GUARDED_BY(mu){std::random_device{}()};
    std::uniform_real_distribution<double> unit GUARDED_BY(mu){0.0, 1.0};
  };
  auto source = std::make_shared<Source>();
  return [source] {
    MutexLock lock(source->mu);
    return source->unit(source->gen);
  };
}

int64_t RedialScheduleSeconds(int64_t attempts) {
  return attempts <= 0 ? 1 : int64_t{1} << (attempts - 1);
}

namespace {
// A draw outside [0, 1) is taken as its nearest end, so a faulty source
// can neither stop the waits nor stretch them without bound.
double Clamped(double u) {
  if (!(u >= 0.0)) return 0.0;  // also NaN
  return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

Clock::Duration Times(Clock::Duration d, double factor) {
  return std::chrono::duration_cast<Clock::Duration>(
      std::chrono::duration<double, Clock::Duration::period>(d) * factor);
}
}  // namespace

Clock::Duration SpreadWait(Clock::Duration d, double u) {
  return Times(d, 0.5 + Clamped(u));
}

Clock::Duration KeepAlivePhase(Clock::Duration period, double u) {
  // Never the dial's own instant: the rounding to clock ticks may give 0.
  return std::max(Times(period, 1.0 - Clamped(u)), Clock::Duration(1));
}

std::optional<int64_t> ParseTimeScale(std::optional<std::string_view> text) {
  if (!text) return 1;
  int64_t n = ParseDecimal(*text);
  if (n < 1 || n > 1000) return std::nullopt;
  return n;
}

}  // namespace ploz
