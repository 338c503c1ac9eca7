#include "app/runtime.h"

namespace ploz {

void APIauth(PlozAppRuntime&) {}

}  // namespace ploz
