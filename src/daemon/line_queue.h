// A queue of capacity 0 between two tasks of one connection: a line passes
// only when the other side takes it. Closing it wakes both sides and drops
// any line still in it, so a dead connection's lines reach nobody.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "daemon/clock.h"

namespace ploz {

class LineQueue {
 public:
  explicit LineQueue(Clock& clock) : clock_(clock) {}

  // Returns true once a taker has the line; false when the queue was closed
  // or the deadline passed first (the line is then withdrawn).
  bool Put(std::string line, std::optional<Clock::TimePoint> deadline = std::nullopt);
  // The next line; nothing when the queue was closed or the deadline passed.
  std::optional<std::string> Take(std::optional<Clock::TimePoint> deadline = std::nullopt);
  void Close();
  bool closed() const;

 private:
  Clock& clock_;
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::optional<std::string> slot_ GUARDED_BY(mu_);
  uint64_t offered_ GUARDED_BY(mu_) = 0;  // sequence number of the line in slot_
  uint64_t taken_ GUARDED_BY(mu_) = 0;    // sequence number of the last line taken
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ploz
