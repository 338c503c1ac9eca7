// The in-memory test log, uploaded with the result.
#pragma once

#include <string>
#include <string_view>

namespace ploz {

struct PlozAppRuntime;
struct TestLog;

// Empties R's test log and restarts its clock.
void LogInit(PlozAppRuntime& R);
// "<seconds with two decimals>s <message>" with every blank stored as "^",
// the seconds counted from the log's start.
std::string LogEntry(const TestLog& log, std::string_view message);
// Appends an entry; echoes it (with "^" shown as blanks) under "printlog".
void LogAdd(PlozAppRuntime& R, std::string_view message);
// The entries as comma-separated JSON strings, without brackets.
std::string GetLogStringForUpload(PlozAppRuntime& R);

}  // namespace ploz
