/*
 * Passes lines from senders to takers through a single slot, with one mutex and one condition
 * variable for both sides. Put numbers its line and waits until taken_ reaches that number; Take
 * empties the slot and raises taken_.
 */
#include "daemon/line_queue.h"

namespace ploz {

bool LineQueue::Put(std::string line, std::optional<Clock::TimePoint> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // One sender at a time owns the slot.
  if (!clock_.WaitUntil(lock, cv_, deadline, [&] { return closed_ || !slot_; })) return false;
  if (closed_) return false;
  slot_ = std::move(line);
  const uint64_t mine = ++offered_;
  cv_.notify_all();
  clock_.WaitUntil(lock, cv_, deadline, [&] { return closed_ || taken_ >= mine; });
  // Tested before anything else, so a line taken just before Close or the deadline still counts as
  // delivered.
  if (taken_ >= mine) return true;
  if (slot_ && offered_ == mine) slot_.reset();
  cv_.notify_all();
  return false;
}

std::optional<std::string> LineQueue::Take(std::optional<Clock::TimePoint> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  clock_.WaitUntil(lock, cv_, deadline, [&] { return closed_ || slot_.has_value(); });
  if (closed_ || !slot_) return std::nullopt;
  std::optional<std::string> line = std::move(slot_);
  slot_.reset();
  // A full slot keeps other senders out, so offered_ is still this line's number.
  taken_ = offered_;
  cv_.notify_all();
  return line;
}

void LineQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  slot_.reset();
  cv_.notify_all();
}

bool LineQueue::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace ploz
