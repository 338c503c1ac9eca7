// Compiled, never run: one way of touching the record's guarded state
// (ACCESS, from the command line), which must build exactly when the locks
// it needs are held and taken in their order.
#include <optional>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/runtime.h"
#include "daemon/clock.h"
#include "selection/ranking.h"

namespace {

// A flag and its condition variable, shaped as the daemon's queues and
// waits are.
struct Waiter {
  ploz::Mutex mu;
  ploz::CondVar cv{&mu};
  bool ready GUARDED_BY(mu) = false;
};

[[maybe_unused]] void Access(ploz::PlozAppRuntime& R, Waiter& w, ploz::Clock& clock) {
  using ploz::MutexLock;
#if ACCESS == 1  // the results under their lock
  MutexLock lock(R.resultsMu);
  R.Results.URL = "u";
#elif ACCESS == 2   // the results without it
  R.Results.URL = "u";
#elif ACCESS == 3   // a result list read without it
  (void)R.Results.UpValues.size();
#elif ACCESS == 4   // the results under another lock
  MutexLock lock(R.serversMu);
  R.Results.URL = "u";
#elif ACCESS == 5   // the speeds, atomics, need no lock
  R.Counter(&ploz::TestResults::Upload).store(1);
#elif ACCESS == 6   // the ranking under the servers' lock
  MutexLock lock(R.serversMu);
  ploz::cleanTable(R);
#elif ACCESS == 7   // the ranking without it
  ploz::cleanTable(R);
#elif ACCESS == 8   // the server list without its lock
  R.APIServerlist.Servers.clear();
#elif ACCESS == 9   // the test log without its lock
  R.MemLog.entries.clear();
#elif ACCESS == 10  // the servers' lock, then the results'
  MutexLock servers(R.serversMu);
  MutexLock results(R.resultsMu);
#elif ACCESS == 11  // the results' lock, then the servers'
  MutexLock results(R.resultsMu);
  MutexLock servers(R.serversMu);
#elif ACCESS == 12  // an error report's lock, then the test log's
  MutexLock error(R.errorMu);
  MutexLock log(R.MemLog.mu);
#elif ACCESS == 13  // the test log's lock, then an error report's
  MutexLock log(R.MemLog.mu);
  MutexLock error(R.errorMu);
#elif ACCESS == 14  // a lock taken twice
  MutexLock first(R.resultsMu);
  MutexLock second(R.resultsMu);
#elif ACCESS == 15  // a wait that loops on its condition under the lock
  MutexLock lock(w.mu);
  while (!w.ready) w.cv.Wait();
#elif ACCESS == 16  // the condition in a lambda, checked without the lock
  MutexLock lock(w.mu);
  auto done = [&] { return w.ready; };
  while (!done()) w.cv.Wait();
#elif ACCESS == 17  // the condition set without the lock, then signalled
  w.ready = true;
  w.cv.SignalAll();
#elif ACCESS == 18  // a wait on the daemon's clock, under the lock
  MutexLock lock(w.mu);
  while (!w.ready) {
    if (!clock.Wait(w.cv, std::nullopt)) break;
  }
#elif ACCESS == 19  // the same wait with its condition read unlocked
  bool ready;
  {
    MutexLock lock(w.mu);
    (void)clock.Wait(w.cv, std::nullopt);
  }
  ready = w.ready;
  (void)ready;
#endif
}

}  // namespace

int main() {
  return 0;
}
