// The order of client versions, for the oldest client the API still serves.
#pragma once

#include <string>

namespace standin {

// True when a is an older version than b; versions are dot-separated numbers
// (a part that is not a number compares as 0).
bool VersionOlder(const std::string& a, const std::string& b);

}  // namespace standin
