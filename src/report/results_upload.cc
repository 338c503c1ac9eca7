#include "app/runtime.h"

namespace ploz {

void PushResultstoServer(PlozAppRuntime&) {}

}  // namespace ploz
