// The single error-reporting path.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ploz {

struct PlozAppRuntime;

inline constexpr std::string_view kFatal = "FATAL";
inline constexpr std::string_view kNonFatal = "NONFATAL";

// Normal run: "FATAL" prints "Fatal Error : <msg>" and exits 1; "NONFATAL"
// goes to the test log. Daemon mode: "FATAL" prints "Fatal Error (DAEMON) :
// <msg>" and sets FatalError. Any other kind is ignored.
// Returns 1 when handled in daemon mode or non-fatal, 0 otherwise.
int HandleError(const Error& err, std::string_view etype);

// Prints message on its own line and ends the process with status.
[[noreturn]] void ExitProgram(PlozAppRuntime& R, int status, std::string_view message);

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
