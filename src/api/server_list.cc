#include "app/runtime.h"

namespace ploz {

void APIservers(PlozAppRuntime&) {}

}  // namespace ploz
