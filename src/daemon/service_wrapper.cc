#include "daemon/service_wrapper.h"

#include "app/runtime.h"

namespace ploz {

void Daemonize(PlozAppRuntime&) {}

}  // namespace ploz
