// The request tag that makes every download URL and results URL unique.
#pragma once

#include <string>

namespace ploz {

struct PlozAppRuntime;

// Postkey + "-" + Unix seconds + "-" + a process-wide counter; each call
// takes the next counter value, so the first tag of a process ends in "-1".
std::string AddAdditionalQueryStrings(PlozAppRuntime& R);

}  // namespace ploz
