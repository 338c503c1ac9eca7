/*
 * Builds the server-list request, sends it and stores what the reply holds. RequestServerList
 * drives the rest: the query is gathered from the runtime, written as one URL for the wire and one
 * masked for display, and the reply body is parsed into servers, a key and dropped addresses. The
 * reply's arrays belong together by index. R.serversMu is held just for the short moments when the
 * stored list changes, not while sending or parsing.
 */
#include "api/server_list.h"

#include <arpa/inet.h>

#include "api/http_client.h"
#include "api/json_reply.h"
#include "base/log_escape.h"
#include "base/mutex.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/trace_log.h"

namespace ploz {
namespace {

std::string RemoveAll(std::string text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

// The pointer reaches into obj, so it holds only while obj lives unchanged.
const nlohmann::json* ArrayMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_array()) return nullptr;
  return &*it;
}

// A missing array, a short one and an element of another type all give "", so a faulty location or
// rid costs that value and not the server.
std::string StringAt(const nlohmann::json* arr, size_t i) {
  if (!arr || i >= arr->size() || !(*arr)[i].is_string()) return "";
  return (*arr)[i].get<std::string>();
}

// The variable label counts the characters of the current label; it is 0 at the start and after a
// dot, which is how "a..b" and a leading hyphen are refused.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      // The length test must come first: with at least one character in the label, s[i - 1]
      // exists.
      if (label == 0 || s[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  // The loop checks a label's end only when it meets a dot, so the last label's end is checked
  // here.
  return s.back() != '-' && s.back() != '.';
}

}  // namespace

bool IsServerAddress(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string a(address);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1 || inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    return true;
  }
  return IsHostName(address);
}

ServerListQuery ServerListQueryFor(const PlozAppRuntime& R, std::string platform,
                                   const std::string& defaultKey) {
  const UserFlags& f = R.Flags();
  // The members are filled by position: the order must follow ServerListQuery, and swapping the
  // two bools or two of the strings would still compile.
  return ServerListQuery{std::move(platform),
                         R.Tempkey,
                         f.APIkey.empty() ? defaultKey : f.APIkey,
                         f.Ipv4,
                         f.Ipv6,
                         f.LatLong};
}

std::string ServerListURL(const std::string& base, const ServerListQuery& q, bool masked) {
  // An empty key is masked as well, so the displayed URL does not tell whether one was set.
  auto secret = [masked](const std::string& v) {
    return masked ? std::string(kMasked) : QueryEscape(v);
  };
  std::string url = base + "/?typ=p&auid=0&uid=0&plat=" + QueryEscape(q.platform) +
                    "&other=undefined&req=" + secret(q.tempkey) + "&apikey=" + secret(q.apikey);
  if (q.ipv4) url += "&ipv4=1";
  if (q.ipv6) url += "&ipv6=1";
  if (!q.latlong.empty()) url += "&latlong=" + QueryEscape(q.latlong);
  return url;
}

std::vector<std::string> SplitAddresses(std::string_view ips) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t sp = ips.find(' ', from);
    // When no space is left, npos as the count takes the rest. "a  b" gives "a", "" and "b"; empty
    // input gives one empty piece.
    out.emplace_back(ips.substr(from, sp == std::string_view::npos ? sp : sp - from));
    if (sp == std::string_view::npos) return out;
    from = sp + 1;
  }
}

ServerListReply ParseServerListReply(std::string_view body) {
  ServerListReply reply;
  ErrorOr<nlohmann::json> parsed = ParseJsonObject(body);
  if (!parsed.ok()) return reply;
  const nlohmann::json& obj = parsed.value();
  reply.key = StringMember(obj, "key").value_or("");
  reply.errormsg = StringMember(obj, "errormsg");
  const nlohmann::json* servers = ArrayMember(obj, "servers");
  const nlohmann::json* locations = ArrayMember(obj, "locations");
  const nlohmann::json* rids = ArrayMember(obj, "server_rids");
  // The index counts the elements of "servers", not the servers kept, so the locations and rids
  // after a left-out server still match.
  for (size_t i = 0; servers && i < servers->size(); ++i) {
    APIServer s;
    s.Long_addr = StringAt(locations, i);
    s.Id = ParseDecimal(StringAt(rids, i));
    // Only an address that names a host is kept: requests are aimed at it
    // with our own port and path, never with ones the reply slipped in.
    for (std::string& a : SplitAddresses(RemoveAll(StringAt(servers, i), "https://"))) {
      if (IsServerAddress(a)) {
        // Ips repeats IpList joined by blanks. The text is copied here before the next line moves
        // it away.
        s.Ips += (s.IpList.empty() ? "" : " ") + a;
        s.IpList.push_back(std::move(a));
      } else {
        reply.dropped.push_back(std::move(a));
      }
    }
    if (!s.IpList.empty()) reply.servers.push_back(std::move(s));
  }
  return reply;
}

std::string MaskedReplyForTrace(std::string_view body) {
  ErrorOr<nlohmann::json> parsed = ParseJsonObject(body);
  // What cannot be read cannot be masked: only its size is shown.
  if (!parsed.ok()) {
    return "(reply of " + std::to_string(body.size()) + " bytes, not a JSON object)";
  }
  nlohmann::json obj = std::move(parsed).value();
  if (obj.contains("key")) obj["key"] = kMasked;
  // With the replace handler, invalid UTF-8 is written as U+FFFD; the default handler would throw.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Error> PreCheckAPIResponseStatusCodes(long status) {
  if (status == 410) return errAPIresponse410;
  return std::nullopt;
}

std::optional<Error> RequestServerList(PlozAppRuntime& R) {
  TraceStart("ploz", "APIservers");
  LogAdd(R, "Obtaining list of servers to perform test");

  const Settings& settings = GetSettings();
  ServerListQuery q = ServerListQueryFor(R, GetTestData(R, "platform"), settings.DefaultAPIKey);
  HttpRequest req;
  req.method = "POST";
  // This URL carries both keys; only displayUrl is meant for traces.
  req.url = ServerListURL(settings.APIBaseURL, q, false);
  req.displayUrl = ServerListURL(settings.APIBaseURL, q, true);
  req.headers = {"User-Agent: " + R.UserAgent};
  TraceInfo("ploz", "APIservers", "POST " + req.displayUrl);
  HttpResponse resp;
  if (auto failure = HttpDo(req, &resp)) {
    return *failure;
  }

  if (auto tooOld = PreCheckAPIResponseStatusCodes(resp.status)) return tooOld;
  if (resp.status == 401) {
    return errAPIServersresponse401;
  }
  if (resp.status != 200) {
    return errAPIServersresponseAllOtherCodes;
  }

  {
    // From here on a reply without servers leaves the list empty, while the returns above leave
    // the earlier list in place.
    MutexLock lock(R.serversMu);
    R.APIServerlist.Servers.clear();
    R.APIServerlist.VirtualServers.clear();
  }
  // Masking parses and writes out the whole body again, so it is done only for a verbose trace.
  if (TraceVerbose()) TraceInfo("ploz", "APIservers", MaskedReplyForTrace(resp.body));
  ServerListReply reply = ParseServerListReply(resp.body);
  for (const std::string& a : reply.dropped) {
    LogAdd(R, "Dropped server address that names no host : " + EscapeOutsideText(a));
  }
  TraceInfo("ploz", "APIservers", "POST Results Key is = " + std::string(kMasked));
  LogAdd(R, "Post key = " + std::string(kMasked));
  // Set even when no servers came; AddAdditionalQueryStrings starts each tag with it.
  R.Postkey = reply.key;

  // Counted before the move below, after which the vector's size is no longer reliable.
  const size_t n = reply.servers.size();
  if (n == 0) {
    // Both end the process, in daemon mode too: there is nothing to test against.
    if (reply.errormsg) return Error(ErrorCode::kServiceRefusal, *reply.errormsg);
    return Error(ErrorCode::kNoServers, "Error - No servers returned by the API.");
  }
  {
    MutexLock lock(R.serversMu);
    R.APIServerlist.Servers = std::move(reply.servers);
  }
  LogAdd(R, "Obtained list of " + std::to_string(n) + " servers");
  TraceDone("ploz", "APIservers");
  return std::nullopt;
}

}  // namespace ploz
