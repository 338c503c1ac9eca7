#include "core/errors.h"

#include <cstdio>
#include <mutex>

#include "core/runtime.h"
#include "core/test_log.h"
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
std::mutex handlerMu;

void PrintLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

int HandleError(const Error& err, std::string_view etype) {
  std::lock_guard lock(handlerMu);
  PlozAppRuntime& R = *IR;
  const bool fatal = etype == kFatal;
  const bool nonfatal = etype == kNonFatal;
  if (R.MODE.empty()) {
    if (fatal) {
      PrintLine("Fatal Error : " + err.message());
      ExitProcess(1);  // the lock stays held: no second report gets printed
    }
    if (nonfatal) {
      LogAdd(R, err.message());
      return 1;
    }
  } else if (R.MODE == "DAEMON") {
    if (fatal) {
      PrintLine("Fatal Error (DAEMON) : " + err.message());
      R.FatalError.store(true);
      return 1;
    }
    if (nonfatal) {
      LogAdd(R, err.message());
      return 1;
    }
  }
  return 0;
}

void ExitProgram(PlozAppRuntime&, int status, std::string_view message) {
  PrintLine(std::string(message));
  ExitProcess(status);
}

}  // namespace ploz
