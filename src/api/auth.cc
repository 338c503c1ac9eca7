/*
 * Obtains the temporary key for a speed test by posting credentials to the service and reading the
 * JSON reply. ObtainTempkey drives the step: it resets the per-test state, then calls
 * ChooseCredentials, AuthURL and ParseAuthReply in turn, none of which is handed the runtime. A
 * key in the reply ends up in R.Tempkey; a failure goes back to the caller as an Error.
 */
#include "api/auth.h"

#include <cstdio>

#include "api/build_target.h"
#include "api/http_client.h"
#include "api/json_reply.h"
#include "base/log_escape.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/trace_log.h"

namespace ploz {
namespace {

// The newline is joined on first so that one fwrite carries the whole line and another thread's
// output cannot land inside it. The flush shows the line before the request starts to block, even
// when stdout is a pipe.
void Say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// A user name without a password, or the reverse, counts as neither and falls through to the API
// key. Values are escaped before joining, since a raw & or = in a password would be read as a
// field boundary.
AuthCredentials ChooseCredentials(const UserFlags& flags, const std::string& defaultKey) {
  if (!flags.WebUsername.empty() && !flags.WebPassword.empty()) {
    return {
        "uname=" + FormEscape(flags.WebUsername) + "&upassword=" + FormEscape(flags.WebPassword),
        // The name may come from a credentials file: shown escaped.
        "Authenticating with Username = " + EscapeOutsideText(flags.WebUsername)};
  }
  if (!flags.APIkey.empty()) {
    return {"apikey=" + FormEscape(flags.APIkey),
            "Authenticating with API key = " + std::string(kMasked)};
  }
  return {"apikey=" + FormEscape(defaultKey), ""};
}

// base is joined as it stands, so one ending in a slash would give "//auth".
std::string AuthURL(const std::string& base, std::string_view platform, std::string_view version) {
  return base + "/auth?plat=" + FormEscape(platform) + "&v=" + FormEscape(version);
}

// Only a body that ParseJsonObject refuses is an error here; whether a key came with it is left to
// the caller.
ErrorOr<AuthReply> ParseAuthReply(std::string_view body) {
  ErrorOr<nlohmann::json> obj = ParseJsonObject(body);
  if (!obj.ok()) return obj.error();
  return AuthReply{StringMember(obj.value(), "key"), StringMember(obj.value(), "errormsg")};
}

std::optional<Error> ObtainTempkey(PlozAppRuntime& R) {
  PreSpeedTestTasks(R);
  // Both logs are restarted before the first TraceInfo and LogAdd below, so those lines belong to
  // the new test.
  InitTraceLog(R);
  LogInit(R);
  R.ErrorCount.store(0);
  TraceInfo("APIauth", "ploz", "Previous Log start ");
  TraceInfo("APIauth", "ploz", "Previous Log end ");
  R.SetCurrentlyDoing("preparing");

  const UserFlags& f = R.Flags();
  LogAdd(R, "Test initiated from PLOZCLI " + R.AppVersion);
  LogAdd(R, "Environment - OS : " + std::string(BuildOS()));
  LogAdd(R, "Environment - Arch : " + std::string(BuildArch()));
  LogAdd(R, "Merovell CLI v" + R.AppVersion);
  LogAdd(R, "Flag Streams Per Server : " + f.DownloadStreamsPerServer);
  LogAdd(R, "Flag Streams to use for Download : " + f.DownloadStreams);
  LogAdd(R, "Flag Streams to use for Upload : " + f.UploadStreams);
  if (f.TotalStreams != "X") LogAdd(R, "Flag TotalStreams : " + f.TotalStreams);
  LogAdd(R, "Performing API authentication to obtain key");

  TraceStart("ploz", "APIauth");
  R.isRoot.store(false);

  const Settings& settings = GetSettings();
  AuthCredentials creds = ChooseCredentials(f, settings.DefaultAPIKey);
  if (!creds.announce.empty()) Say(creds.announce);

  TraceInfo("ploz", "APIauth", "Making API Call POST to " + settings.APIBaseURL + "/auth");
  HttpRequest req;
  req.method = "POST";
  req.url = AuthURL(settings.APIBaseURL, GetTestData(R, "platform"), R.APPNumberVersion);
  req.headers = {"User-Agent: " + R.UserAgent};
  req.body = creds.body;
  HttpResponse resp;
  // A failure here is one of the exchange itself; an HTTP error status arrives in resp and is
  // sorted out below.
  if (auto failure = HttpDo(req, &resp)) {
    TraceInfo("ploz", "APIauth", "Error returned : " + failure->message());
    return *failure;
  }

  if (resp.status == 401) {
    return errAPIauthfailed;
  }
  // Other 2xx codes, such as 204, are refused too.
  if (resp.status != 200) {
    TraceInfo("ploz", "APIauth",
              "API Returned code : " + std::to_string(resp.status) + " expected code was 200");
    return errAPIauthresponseAllOtherCodes;
  }

  LogAdd(R, "Response received from API");
  ErrorOr<AuthReply> parsed = ParseAuthReply(resp.body);
  if (!parsed.ok()) {
    TraceInfo("ploz", "APIauth", parsed.error().message());
    return errAPIauthjsonreadfailure;
  }
  const AuthReply& reply = parsed.value();
  // The key is looked at first, so a reply with both key and errormsg counts as a success.
  if (reply.key) {
    LogAdd(R, "Connected to Merovell");
    LogAdd(R, "Obtained key from response");
    TraceInfo("ploz", "APIauth", "Logging key ");
    TraceInfo("ploz", "APIauth", "Key is = " + std::string(kMasked));
    LogAdd(R, "Key = " + std::string(kMasked));
    R.Tempkey = *reply.key;
  } else {
    TraceInfo("ploz", "APIauth", "API responded without a key.Checking if it has an errormsg.");
    // The service's own refusal ends the process, in daemon mode too.
    if (reply.errormsg) return Error(ErrorCode::kServiceRefusal, *reply.errormsg);
  }
  TraceDone("ploz", "APIauth");
  return std::nullopt;
}

}  // namespace ploz
