/*
 * Turns an error into its effect on the running test. A non-fatal error goes to the test log. A
 * fatal one is matched first by its code, then by MODE, and either ends the process through
 * ExitProgram or, in daemon mode, sets a flag that Run reads before a step. R.errorMu is held
 * throughout, so concurrent reports for one record take turns.
 */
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

// Joins the lines first so that a report goes out in one write; the flush empties the stdio buffer
// before ExitProcess is called.
void PrintLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void HandleError(PlozAppRuntime& R, const Error& err, ErrorKind kind) {
  MutexLock lock(R.errorMu);
  if (kind == ErrorKind::kNonFatal) {
    LogAdd(R, err.message());
    return;
  }
  // Messages can carry outside text (a server's address or reply). Once
  // the process ends the lock stays held: no second report gets printed.
  const std::string shown = EscapeOutsideText(err.message());
  // The cases need no break because ExitProgram never returns.
  switch (err.code()) {
    case ErrorCode::kServiceRefusal:
      ExitProgram(1, {"API Response : " + shown});
    case ErrorCode::kNoServers:
      ExitProgram(3, {shown});
    case ErrorCode::kAborted: {
      std::vector<std::string> lines;
      // Cuts the raw message, not the escaped one, since its newlines mark the lines. For
      // "Error\nlookup", eol is 5, from becomes 6, and the second piece runs to the end. A
      // trailing newline adds no empty line.
      for (size_t from = 0; from < err.message().size();) {
        size_t eol = err.message().find('\n', from);
        if (eol == std::string::npos) eol = err.message().size();
        lines.push_back(EscapeOutsideText(err.message().substr(from, eol - from)));
        from = eol + 1;
      }
      ExitProgram(1, lines);
    }
    default:
      break;
  }
  // Tested before kResultNotWritten, so in daemon mode that code returns here too.
  if (R.MODE == "DAEMON") {
    PrintLines({"Fatal Error (DAEMON) : " + shown});
    R.FatalError.store(true);
    return;
  }
  if (err.Is(ErrorCode::kResultNotWritten)) {
    const std::string line = shown + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    ExitProgram(1);
  }
  ExitProgram(1, {"Fatal Error : " + shown});
}

void ExitProgram(int status, const std::vector<std::string>& lines) {
  PrintLines(lines);
  ExitProcess(status);
}

}  // namespace ploz
