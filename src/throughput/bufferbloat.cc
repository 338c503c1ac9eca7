#include "throughput/bufferbloat.h"

#include "app/runtime.h"

namespace ploz {

void BufferBloatTester(PlozAppRuntime&) {}

}  // namespace ploz
