#include "throughput/datacounter.h"

namespace ploz {

CounterList::CounterList(int64_t streams)
    : size_(static_cast<size_t>(streams < 0 ? 0 : streams) + 1),
      slots_(std::make_unique<Slot[]>(size_)) {}

uint64_t SumSincePrevious(const CounterList& total, std::vector<uint64_t>& last) {
  uint64_t sum = 0;
  for (size_t n = 1; n < total.size() && n < last.size(); ++n) {
    uint64_t now = total.Load(static_cast<int64_t>(n));
    sum += now - last[n];
    last[n] = now;
  }
  return sum;
}

}  // namespace ploz
