// The single error-reporting path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ploz {

struct PlozAppRuntime;

// How a reported error affects the test: a fatal one ends it, a non-fatal
// one is only logged.
enum class ErrorKind { kFatal, kNonFatal };
inline constexpr ErrorKind kFatal = ErrorKind::kFatal;
inline constexpr ErrorKind kNonFatal = ErrorKind::kNonFatal;

// The one place where a test's fatal error takes effect: code below the
// steps returns its errors, and each step hands the one that ended it here.
// Normal run: a fatal error prints "Fatal Error : <msg>" and exits 1; a
// non-fatal one goes to R's test log. Daemon mode (MODE "DAEMON"): a fatal
// error prints "Fatal Error (DAEMON) : <msg>" and sets R.FatalError, so the
// dispatcher skips the rest of that test. Any other MODE is a normal run:
// an error is never dropped, and only the agent outlives a fatal one.
// A fatal error's code can ask for another ending:
//   kServiceRefusal   "API Response : <msg>", status 1, in daemon mode too;
//   kNoServers        <msg> as its line, status 3, in daemon mode too;
//   kAborted          each line of <msg> (none when empty), status 1, in
//                     daemon mode too;
//   kResultNotWritten normal run: <msg> on standard error, status 1; daemon
//                     mode: as any fatal error.
void HandleError(PlozAppRuntime& R, const Error& err, ErrorKind kind);

// The one way the client ends, whatever ends it: writes each of lines on
// standard output, on a line of its own, and ends the process at once with
// status; other threads are abandoned where they are. The lines go out as
// given, so a caller that shows outside text escapes it (EscapeOutsideText):
// only the caller knows which part came from outside.
[[noreturn]] void ExitProgram(int status, const std::vector<std::string>& lines = {});

// The fixed error values.
extern const Error errAPIresponse410;
extern const Error errAPIauthjsonreadfailure;
extern const Error errAPIauthresponseAllOtherCodes;
extern const Error errAPIauthfailed;
extern const Error errICMPpingfailure;
extern const Error errAPIServersresponse401;
extern const Error errAPIServersresponseAllOtherCodes;
extern const Error errUPLOADUnexpectedResponse;
extern const Error pingStoreError;

// Secrets (API key, Tempkey, Postkey) are shown only as this.
inline constexpr std::string_view kMasked = "****";

}  // namespace ploz
