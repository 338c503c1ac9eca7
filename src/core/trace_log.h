// The levelled trace log. Lines carry the caller's file base name and line.
#pragma once

#include <source_location>
#include <string_view>

namespace ploz {

// The call site of a trace entry. Compilers whose standard library lacks
// std::source_location (clang 14 with libstdc++ 12, used for the fuzz
// build) get the same two facts from the builtins it rests on.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  const char* file_;
  unsigned line_;
};
#endif

struct PlozAppRuntime;

// (Re)starts the trace log: verbose with DebugEnabled, error-only otherwise.
void InitTraceLog(PlozAppRuntime& R);

// "<module> : <function> : Started"
void TraceStart(std::string_view module, std::string_view function,
                SourceLocation loc = SourceLocation::current());
// "<module> : <function> : Completed"
void TraceDone(std::string_view module, std::string_view function,
               SourceLocation loc = SourceLocation::current());
// "<module> : <function> : Info : <text>" at trace level.
void TraceInfo(std::string_view module, std::string_view function, std::string_view text,
               SourceLocation loc = SourceLocation::current());
// The same wording at warning level.
void TraceWarn(std::string_view module, std::string_view function, std::string_view text,
               SourceLocation loc = SourceLocation::current());

// True when trace lines are written; lets callers skip building costly texts.
bool TraceVerbose();

// Daemon console loggers: "<date> <time> <message>", to stdout/stderr under
// "printlog", discarded otherwise.
void Daemoninit(PlozAppRuntime& R);
void StdLog(std::string_view message);
void ErrLog(std::string_view message);

// The process default logger ("TRACE: " prefix with date, time, file:line).
void DefaultLog(std::string_view message, SourceLocation loc = SourceLocation::current());

}  // namespace ploz
