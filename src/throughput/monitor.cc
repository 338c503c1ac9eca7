#include "app/runtime.h"

namespace ploz {

void PerformDownloadSpeedTest(PlozAppRuntime&) {}
void PerformUploadSpeedTest(PlozAppRuntime&) {}

}  // namespace ploz
