#include "daemon/service_wrapper.h"

#include "core/runtime.h"

namespace ploz {

void Daemonize(PlozAppRuntime&) {}

}  // namespace ploz
