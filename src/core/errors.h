// The single error-reporting path.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ploz {

struct PlozAppRuntime;

// How a reported error affects the test: a fatal one ends it, a non-fatal
// one is only logged.
enum class ErrorKind { kFatal, kNonFatal };
inline constexpr ErrorKind kFatal = ErrorKind::kFatal;
inline constexpr ErrorKind kNonFatal = ErrorKind::kNonFatal;

// Normal run: a fatal error prints "Fatal Error : <msg>" and exits 1; a
// non-fatal one goes to R's test log. Daemon mode: a fatal error prints
// "Fatal Error (DAEMON) : <msg>" and sets R.FatalError, so the dispatcher
// skips the rest of that test.
void HandleError(PlozAppRuntime& R, const Error& err, ErrorKind kind);

// Prints message on its own line and ends the process with status.
[[noreturn]] void ExitProgram(int status, std::string_view message);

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
