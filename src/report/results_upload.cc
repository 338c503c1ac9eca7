/*
 * Turns the figures of a finished run into a JSON document, posts it to the results service and
 * keeps the page address that comes back. PostResults drives the whole path: it copies the values
 * out of the runtime, renders them as text, parses that text as a check, escapes it, and places it
 * as one string inside a second JSON object, the envelope. The steps must keep that order, since
 * each works on the previous one's text. The address ends up in R.Results.URL under resultsMu,
 * where the code that shows or saves the results picks it up.
 */
#include "report/results_upload.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "api/json_reply.h"
#include "api/request_tag.h"
#include "base/json_text.h"
#include "base/mutex.h"
#include "base/number_text.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/results.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/trace_log.h"

namespace ploz {
namespace {

// Rules out just the four texts that stand for no usable figure; whatever else comes in is taken
// for a number without being parsed.
bool IsJsonNumber(const std::string& text) {
  return text != "NaN" && text != "+Inf" && text != "-Inf" && !text.empty();
}

constexpr std::string_view kModule = "ploz";

// A megabit is 1024 * 1024 bits here, so 10485760 gives 10 and 1572864 gives 1.5 before rounding.
std::string Megabits(uint64_t bps) {
  return FloattoStringRound(static_cast<double>(bps) / 1048576.0, 2);
}

// The search resumes behind the inserted text, so a replacement that contains the pattern, such as
// one backslash becoming two, is not matched again. The pattern must not be empty: it would match
// at every position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Why text is not a JSON object, "" when it is. The reason names the place
// only: the parser's own message quotes the text, and the text holds the
// results key.
std::string ObjectParseError(const std::string& text) {
  ErrorOr<nlohmann::json> parsed = ParseOutsideJson(text);
  if (!parsed.ok()) return parsed.error().message();
  return parsed.value().is_object() ? "" : "not a JSON object";
}

}  // namespace

// Takes a snapshot as ready-made text, so the document can be built a second time with another key
// without touching the runtime again.
ResultDocumentValues CollectDocumentValues(PlozAppRuntime& R, std::string age) {
  ResultDocumentValues v;
  v.rawDown = GetTestData(R, "Raw_Down");
  v.rawUp = GetTestData(R, "Raw_Up");
  v.key = R.Postkey;
  v.userAgent = R.UserAgent;
  v.linkStress = GetTestData(R, "link_stress");
  v.linkStressDoing = GetTestData(R, "link_stress_doing");
  {
    // Held just while the sample list is turned into text; the two speed counters below are loaded
    // without it.
    MutexLock lock(R.resultsMu);
    v.upValues = ArraytoString(R.Results.UpValues);
  }
  v.age = std::move(age);
  v.totalBytes = GetTestData(R, "bytes_total");
  v.ping = GetTestData(R, "Ping");
  v.pingMax = GetTestData(R, "Ping_Max");
  v.bestSpeedDown = Megabits(R.Counter(&TestResults::Download).load());
  v.bestSpeedUp = Megabits(R.Counter(&TestResults::Upload).load());
  v.totalBytesDown = GetTestData(R, "down_bytes");
  v.totalBytesUp = GetTestData(R, "up_bytes");
  v.platform = GetTestData(R, "platform");
  v.streamsDown = GetTestData(R, "TotalStreamsDownload");
  v.downAvgThruput = GetTestData(R, "down_avg_thruput");
  v.streams = GetTestData(R, "TotalStreamsDownload");
  v.avgThruput = GetTestData(R, "avg_thruput");
  v.pingServersRids = GetTestData(R, "ping_servers_rids");
  v.pingChartMs = GetTestData(R, "ping_chart_ms");
  v.pingServersLocations = GetTestData(R, "ping_servers_locations");
  v.streamsUp = GetTestData(R, "TotalStreamsUpload");
  v.testRuntime = GetTestData(R, "test_runtime");
  // Whatever is logged after this point, such as the lines postDATA adds, is not in the uploaded
  // document.
  v.log = GetLogStringForUpload(R);
  return v;
}

// Pastes text together without a JSON library, so a value passed bare must already be valid JSON:
// an empty ping would leave nothing after the colon. PostResults parses the outcome before using
// it.
std::string BuildResultDocument(const ResultDocumentValues& v) {
  std::string d = "{\n";
  // Writes one line, for example a tab, then "fails": 0 and a comma. The final member must pass
  // last, because JSON allows no comma before the closing brace.
  auto member = [&](std::string_view name, std::string_view value, bool last = false) {
    d += "\t\"";
    d += name;
    d += "\": ";
    d += value;
    d += last ? "\n" : ",\n";
  };
  // Adds the quotes and escapes nothing, so it suits text without quotes, backslashes or control
  // characters; other text needs JsonQuote.
  auto str = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
  // The raw samples arrive as bare list elements and get their brackets here, so a run without
  // samples still gives a valid empty array.
  member("chart_raw_down", "[ " + v.rawDown + " ]");
  member("chart_raw_up", "[ " + v.rawUp + " ]");
  // The key is the service's text: quoted as JSON, like every outside value.
  member("key", JsonQuote(v.key));
  member("https", "0");
  member("info", "{\n\t\t\"userAgent\" : " + str(v.userAgent) +
                     ",\n\t\t\"platform\" : \"darwin amd64\"\n\t}");
  member("prefs", "{}");
  member("link_stress", v.linkStress);
  member("link_stress_doing", v.linkStressDoing);
  // The list is sent as a string that holds the array's text, not as an array.
  member("up_values", str(v.upValues));
  member("age", str(v.age));
  member("testms", "48975");
  member("testms_list", "[]");
  member("fails", "0");
  member("total_bytes", v.totalBytes);
  member("stalled", "0");
  member("ping", v.ping);
  member("ping_max", v.pingMax);
  member("progress_samples", "[]");
  member("download_progress_samples", "[]");
  member("best_speed_down", str(v.bestSpeedDown));
  member("speeds_down", "[]");
  member("best_speed_up", str(v.bestSpeedUp));
  member("errmsg", "\"\"");
  member("cc_ubuntu", "\"\"");
  member("cc_ip2", "\"\"");
  member("dnsdom", "\"No Hostname\"");
  member("instant_speed_down", "9.386914167983514");
  member("instant_speed_up", "0");
  member("server_ndx", "0");
  member("upload_report_done", "1");
  member("download_report_done", "1");
  member("timing_misses", "0");
  member("total_bytes_down", v.totalBytesDown);
  member("total_bytes_up", v.totalBytesUp);
  member("platform", v.platform);
  member("platform_other", "null");
  member("progress_loaded", "0");
  member("upload_instant_mbits_smooth", "1.1993737335090306");
  member("doing", "\"ending\"");
  member("high_speed_timestamp", "\"2016-08-29T16:37:54.922Z\"");
  member("frame_drop_count", "2");
  member("frame_drop_duration", "2300");
  member("upload_instant_mbits", "0");
  member("streams_down", v.streamsDown);
  member("down_avg_thruput", str(v.downAvgThruput));
  member("testms_down", "\"2016-08-29T16:37:45.042Z\"");
  member("streams", v.streams);
  member("thruput", "1.6246847300032565");
  // An upload test too short to record a sample has no average. The bare
  // "NaN" text is no JSON number and would cost the whole result, so the
  // document says null instead.
  member("avg_thruput", IsJsonNumber(v.avgThruput) ? v.avgThruput : "null");
  member("testms_up", "\"2016-08-29T16:38:00.254Z\"");
  member("testms_up_data", "\"2016-08-29T16:38:02.308Z\"");
  member("ping_servers_rids", v.pingServersRids);
  member("ping_chart_ms", v.pingChartMs);
  member("ping_servers_locations", v.pingServersLocations);
  member("streams_up", v.streamsUp);
  member("staged_upload", "0");
  member("experimental", "0");
  member("test_runtime", v.testRuntime);
  member("unreachable_ping", "\"\"");
  member("unreachable_get", "\"\"");
  member("unreachable_post", "\"\"");
  member("probe_ms", "685");
  member("eth_list_d", "[9.282030544031256]");
  member("log", "[" + v.log + "]", true);
  d += "}";
  return d;
}

// Makes the document fit between the quotes of the envelope's "json" member. Backslashes go first:
// a backslash and quote pair becomes two backslashes and a quote, then three backslashes and a
// quote. In the other order the backslashes added for the quotes would be doubled too, and the
// string would end early.
std::string EscapeResultDocument(std::string_view document) {
  std::string out = ReplaceAll(std::string(document), "\\", "\\\\");
  out = ReplaceAll(std::move(out), "\"", "\\\"");
  out = SpaceMap(out);
  // The test log keeps its blanks as "^" precisely so they survive here.
  return ReplaceAll(std::move(out), "^", " ");
}

// The document must come in already escaped, as it is inserted unchanged; the comment and the key
// come in raw and are escaped here.
std::string BuildUploadEnvelope(std::string_view escapedDocument, std::string_view comment,
                                std::string_view postkey) {
  // A quote or backslash in the comment or the key would otherwise end the
  // string early: the service would refuse the whole result, or read members
  // the key slipped in. Plain text is unchanged.
  auto inner = [](std::string_view text) {
    // JsonQuote puts quotes around its result, and the envelope text has its own, so the first and
    // last characters are cut off: a"b is quoted as "a\"b" and leaves a\"b.
    std::string quoted = JsonQuote(text);
    return quoted.substr(1, quoted.size() - 2);
  };
  const std::string annotation = inner(comment);

  std::string e = "{\n\t\t\"auid\" : 4,\n\t\t\"json\" : \"";
  e += escapedDocument;
  e += "\",\n\t\t\"annotation\": \"";
  e += annotation;
  e += "\", \n\t\t\"key\" : \"";
  e += inner(postkey);
  e += "\"\n\n\t}";
  return e;
}

// Local time in whole seconds with its distance from UTC. The zone is put together by hand because
// strftime's %z writes no colon between hours and minutes.
std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[48];
  long a = off < 0 ? -off : off;
  // The sign comes from off and the digits from its absolute value, so a minus cannot show up
  // twice. For off = -12600, a is 12600: 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, which gives
  // -03:30.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + zone;
}

// Gives the address in a form for logs and traces. The key is replaced only where it directly
// follows the first "?c="; an address without that mark, or with other text behind it, comes back
// unchanged.
std::string MaskResultsKey(std::string_view url, std::string_view postkey) {
  std::string out(url);
  size_t tag = out.find("?c=");
  if (tag == std::string::npos) return out;
  tag += 3;
  if (std::string_view(out).substr(tag).starts_with(postkey)) {
    out.replace(tag, postkey.size(), kMasked);
  }
  return out;
}

std::string ArraytoString(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += FloattoString(values[i]);
  }
  return out + "]";
}

// MaskResultsKey searches for this same "?c=", so the two have to change together.
std::string getPOSTUrl(PlozAppRuntime& R) {
  return GetSettings().ResultsBaseURL + "/post?c=" + AddAdditionalQueryStrings(R);
}

// Fails only when HttpDo does. The status code is logged but decides nothing here, and the logs
// get the masked address while the request goes to the real one.
ErrorOr<std::string> postDATA(PlozAppRuntime& R, const std::string& url, const std::string& body) {
  const std::string shown = MaskResultsKey(url, R.Postkey);
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.displayUrl = shown;
  req.headers = {"Content-Type: application/json", "User-Agent: " + R.UserAgent,
                 "UA: " + R.UserAgent};
  req.body = body;
  TraceInfo(kModule, "postDATA", "Setting request header to = " + R.UserAgent);
  LogAdd(R, "Posting results to " + shown);

  HttpResponse resp;
  if (auto failure = HttpDo(req, &resp)) return *failure;
  std::string status = std::to_string(resp.status);
  TraceInfo(kModule, "postDATA", "POST Response code = " + status);
  LogAdd(R, "Response from POST to " + shown + " Status code : = " + status);

  ErrorOr<nlohmann::json> answer = ParseJsonObject(resp.body);
  // A reply that is no JSON object, or has no "url" string, counts as a post without a page
  // address: the result is an empty string, not an error.
  if (!answer.ok()) return std::string();
  return StringMember(answer.value(), "url").value_or("");
}

std::optional<Error> PostResults(PlozAppRuntime& R) {
  R.SetCurrentlyDoing("ending");
  TraceStart(kModule, "PushResultstoServer");

  // These lines are logged before the values are collected so that they are part of the log that
  // gets uploaded.
  LogAdd(R, "Average Throughput Download = " + GetTestData(R, "down_avg_thruput"));
  LogAdd(R, "Average Throughput Upload = " + GetTestData(R, "avg_thruput"));
  LogAdd(R, "Bytes Uploaded = " + GetTestData(R, "up_bytes"));
  LogAdd(R, "Bytes Downloaded = " + GetTestData(R, "down_bytes"));
  LogAdd(R, "Bytes Used total = " + GetTestData(R, "bytes_total"));

  std::fputs("Uploading results...\n", stdout);
  std::fflush(stdout);

  std::string age = Rfc3339Local(std::chrono::system_clock::now());
  const std::string comment = R.Flags().Comment;
  if (!comment.empty()) LogAdd(R, "Comment = " + comment);
  LogAdd(R, "Uploading results to Merovell");

  ResultDocumentValues values = CollectDocumentValues(R, std::move(age));
  std::string document = BuildResultDocument(values);
  // This has to happen before escaping: inside the envelope the document is just a string, so the
  // later check of the envelope would not notice broken JSON within it.
  if (std::string err = ObjectParseError(document); !err.empty()) {
    TraceInfo(kModule, "PushResultstoServer", "error = " + err);
    return Error(err);
  }

  std::string escaped = EscapeResultDocument(document);
  std::string envelope = BuildUploadEnvelope(escaped, comment, R.Postkey);
  std::string url = getPOSTUrl(R);

  if (TraceVerbose()) {
    // The trace gets a document rebuilt from a copy whose key is masked; the one to be sent stays
    // as it is.
    ResultDocumentValues masked = values;
    masked.key = std::string(kMasked);
    std::string shown = BuildResultDocument(masked);
    TraceInfo(kModule, "PushResultstoServer", EscapeResultDocument(shown));
    // One entry per line: the trace shows line ends inside an entry escaped.
    for (size_t from = 0; from < shown.size();) {
      size_t eol = shown.find('\n', from);
      // The document ends in a brace without a line feed, so its last line runs to the end of the
      // text, and from then passes the size and ends the loop.
      if (eol == std::string::npos) eol = shown.size();
      TraceInfo(kModule, "PushResultstoServer", std::string_view(shown).substr(from, eol - from));
      from = eol + 1;
    }
  }

  if (std::string err = ObjectParseError(envelope); !err.empty()) {
    TraceWarn(kModule, "PushResultstoServer", "Unable to push results to the server");
    return Error(err);
  }

  TraceInfo(kModule, "PushResultstoServer", "Setting test status to done");
  // Set before the transfer, so whatever waits for "done" need not wait for the network. It stays
  // "done" if the post fails, while the error returns above leave "ending".
  R.SetCurrentlyDoing("done");

  ErrorOr<std::string> pageUrl = postDATA(R, url, envelope);
  if (!pageUrl.ok()) return pageUrl.error();
  {
    // Taken only after the reply is in, so no reader of the results waits on the network. A failed
    // post returns before this and leaves the earlier address in place.
    MutexLock lock(R.resultsMu);
    R.Results.URL = std::move(pageUrl).value();
  }
  TraceDone(kModule, "PushResultstoServer");
  return std::nullopt;
}

}  // namespace ploz
