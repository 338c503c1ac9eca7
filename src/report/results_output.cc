#include "app/runtime.h"

namespace ploz {

void OutputResults(PlozAppRuntime&) {}

}  // namespace ploz
