/*
 * Allocates the zeroed per-stream slots.
 */
#include "throughput/counter_list.h"

namespace ploz {

// Negative counts act as 0; 4 streams get 5 slots.
CounterList::CounterList(int64_t streams)
    : size_(static_cast<size_t>(streams < 0 ? 0 : streams) + 1),
      slots_(std::make_unique<Slot[]>(size_)) {}

}  // namespace ploz
