// The in-memory test log, uploaded with the result.
#pragma once

#include <string>
#include <string_view>

namespace ploz {

struct PlozAppRuntime;

// Empties the test log and restarts its clock.
void LogInit();
// "<seconds with two decimals>s <message>" with every blank stored as "^".
std::string LogEntry(std::string_view message);
// Appends an entry; echoes it (with "^" shown as blanks) under "printlog".
void LogAdd(PlozAppRuntime& R, std::string_view message);
// The entries as comma-separated JSON strings, without brackets.
std::string GetLogStringForUpload(PlozAppRuntime& R);

}  // namespace ploz
