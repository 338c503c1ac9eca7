#include "core/trace_log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/log_escape.h"
#include "base/mutex.h"
#include "core/runtime.h"

namespace ploz {
namespace {

std::atomic<bool> verbose{false};
std::atomic<bool> daemonConsole{false};
// Lines from many tasks go out whole, one at a time.
Mutex writeMu;

// "2006/01/02 15:04:05" in local time.
std::string Stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills this call's own tm; localtime would share one static buffer between
  // tasks.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string BaseName(const char* path) {
  std::string_view p(path);
  auto slash = p.find_last_of('/');
  // A path without a slash is kept whole; "src/core/a.cc" becomes "a.cc".
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void WriteLine(std::FILE* out, const std::string& line) {
  MutexLock lock(writeMu);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void Emit(std::FILE* out, std::string_view prefix, const SourceLocation& loc,
          std::string_view text) {
  std::string line(prefix);
  line += Stamp();
  line += ' ';
  line += BaseName(loc.file_name());
  line += ':';
  line += std::to_string(loc.line());
  line += ": ";
  line += text;
  // Text from Fields already ends in a line feed, while a DefaultLog message may not; either way
  // the line ends in one.
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteLine(out, line);
}

std::string Fields(std::string_view module, std::string_view function, std::string_view rest) {
  std::string s(module);
  s += " : ";
  s += function;
  s += " : ";
  s += rest;
  s += '\n';
  return s;
}

}  // namespace

void InitTraceLog(PlozAppRuntime& R) {
  verbose.store(R.DebugEnabled);
}

bool TraceVerbose() {
  return verbose.load();
}

void TraceStart(std::string_view module, std::string_view function, SourceLocation loc) {
  if (verbose.load()) Emit(stdout, "TRACE: ", loc, Fields(module, function, "Started"));
}

void TraceDone(std::string_view module, std::string_view function, SourceLocation loc) {
  if (verbose.load()) Emit(stdout, "TRACE: ", loc, Fields(module, function, "Completed"));
}

void TraceInfo(std::string_view module, std::string_view function, std::string_view text,
               SourceLocation loc) {
  if (verbose.load()) {
    // Only text is escaped, with tab exempted; module and function go out as passed. Escaping
    // before Fields adds its own line feed keeps that one intact.
    Emit(stdout, "TRACE: ", loc,
         Fields(module, function, "Info : " + EscapeOutsideText(text, "\t")));
  }
}

void TraceWarn(std::string_view module, std::string_view function, std::string_view text,
               SourceLocation loc) {
  if (verbose.load()) {
    Emit(stdout, "WARNING: ", loc,
         Fields(module, function, "Info : " + EscapeOutsideText(text, "\t")));
  }
}

void Daemoninit(PlozAppRuntime& R) {
  daemonConsole.store(R.Flags().PrintLog);
  InitTraceLog(R);
}

void StdLog(std::string_view message) {
  if (daemonConsole.load()) WriteLine(stdout, Stamp() + " " + std::string(message) + "\n");
}

void ErrLog(std::string_view message) {
  if (daemonConsole.load()) WriteLine(stderr, Stamp() + " " + std::string(message) + "\n");
}

void DefaultLog(std::string_view message, SourceLocation loc) {
  Emit(stderr, "TRACE: ", loc, message);
}

}  // namespace ploz
