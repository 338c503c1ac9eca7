// The levelled trace log. Lines carry the caller's file base name and line.
#pragma once

#include <source_location>
#include <string_view>

namespace ploz {

struct PlozAppRuntime;

// (Re)starts the trace log: verbose with DebugEnabled, error-only otherwise.
void InitTraceLog(PlozAppRuntime& R);

// "<module> : <function> : Started"
void TraceStart(std::string_view module, std::string_view function,
                std::source_location loc = std::source_location::current());
// "<module> : <function> : Completed"
void TraceDone(std::string_view module, std::string_view function,
               std::source_location loc = std::source_location::current());
// "<module> : <function> : Info : <text>" at trace level.
void TraceInfo(std::string_view module, std::string_view function, std::string_view text,
               std::source_location loc = std::source_location::current());
// The same wording at warning level.
void TraceWarn(std::string_view module, std::string_view function, std::string_view text,
               std::source_location loc = std::source_location::current());

// True when trace lines are written; lets callers skip building costly texts.
bool TraceVerbose();

// Daemon console loggers: "<date> <time> <message>", to stdout/stderr under
// "printlog", discarded otherwise.
void Daemoninit(PlozAppRuntime& R);
void StdLog(std::string_view message);
void ErrLog(std::string_view message);

// The process default logger ("TRACE: " prefix with date, time, file:line).
void DefaultLog(std::string_view message,
                std::source_location loc = std::source_location::current());

}  // namespace ploz
