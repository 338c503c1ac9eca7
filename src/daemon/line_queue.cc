#include "daemon/line_queue.h"

namespace ploz {

bool LineQueue::Put(std::string line, std::optional<Clock::TimePoint> deadline) {
  MutexLock lock(mu_);
  // One sender at a time owns the slot.
  while (!closed_ && slot_) {
    if (!clock_.Wait(cv_, deadline)) break;
  }
  if (closed_ || slot_) return false;
  slot_ = std::move(line);
  const uint64_t mine = ++offered_;
  cv_.SignalAll();
  while (!closed_ && taken_ < mine) {
    if (!clock_.Wait(cv_, deadline)) break;
  }
  if (taken_ >= mine) return true;
  if (slot_ && offered_ == mine) slot_.reset();
  cv_.SignalAll();
  return false;
}

std::optional<std::string> LineQueue::Take(std::optional<Clock::TimePoint> deadline) {
  MutexLock lock(mu_);
  while (!closed_ && !slot_) {
    if (!clock_.Wait(cv_, deadline)) break;
  }
  if (closed_ || !slot_) return std::nullopt;
  std::optional<std::string> line = std::move(slot_);
  slot_.reset();
  taken_ = offered_;
  cv_.SignalAll();
  return line;
}

void LineQueue::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  slot_.reset();
  cv_.SignalAll();
}

bool LineQueue::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

}  // namespace ploz
