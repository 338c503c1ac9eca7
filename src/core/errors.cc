#include "core/errors.h"

#include <cstdio>

#include "base/log_escape.h"
#include "base/mutex.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "platform/process.h"

namespace ploz {

const Error errAPIresponse410("A Latest version of the Merovell command line client is required.");
const Error errAPIauthjsonreadfailure(
    "Unable to authenticate client; unexpected Content Type of the response from the API.");
const Error errAPIauthresponseAllOtherCodes(
    "Unable to authenticate client; unexpected response returned by the API.");
const Error errAPIauthfailed(
    "Unable to authenticate client using the supplied authentication credentials");
const Error errICMPpingfailure(
    "Unable to perform ICMP Ping. Please run this application with root priveleges.");
const Error errAPIServersresponse401("API key is invalid");
const Error errAPIServersresponseAllOtherCodes(
    "Unable to retrieve list of servers; unexpected response returned by the API.");
const Error errUPLOADUnexpectedResponse(
    "Upload failed. Server did not reply with the expected response.");
const Error pingStoreError("Unable to perform PING");

namespace {

void PrintLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void HandleError(PlozAppRuntime& R, const Error& err, ErrorKind kind) {
  MutexLock lock(R.errorMu);
  const bool daemon = R.MODE == "DAEMON";
  if (kind == ErrorKind::kNonFatal) {
    LogAdd(R, err.message());
    return;
  }
  if (daemon) {
    PrintLines({"Fatal Error (DAEMON) : " + EscapeOutsideText(err.message())});
    R.FatalError.store(true);
    return;
  }
  // Messages can carry outside text (a server's address or reply).
  ExitProgram(1, {"Fatal Error : " + EscapeOutsideText(err.message())});
  // The lock stays held: no second report gets printed.
}

void ExitProgram(int status, const std::vector<std::string>& lines) {
  PrintLines(lines);
  ExitProcess(status);
}

void ExitOnServiceRefusal(std::string_view errormsg) {
  ExitProgram(1, {"API Response : " + EscapeOutsideText(errormsg)});
}

}  // namespace ploz
