/*
 * Runs one admin command against a service on the same machine and turns the outcome into text and
 * an exit code. The words are sorted into exactly one command and checked before anything is sent.
 * The port and the token then come from files in the state directory, and so does the CA
 * certificate that the server must match. One HTTPS request follows, a GET for the agent list and
 * a POST with form parameters for the rest. The exit code is 0 when the service accepts, 1 when it
 * is not running, cannot be reached or refuses, and 2 for a usage error.
 */
#include "standin/admin/admin_client.h"

#include <fstream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log_escape.h"
#include "standin/access/names.h"
#include "standin/admin/admin_server.h"
#include "standin/fleet/schedule_slots.h"
#include "standin/serving/certs.h"
#include "standin/serving/httplib_config.h"

namespace standin {
namespace {

// A missing or unreadable file gives an empty string, which RunAdminCommand takes as a sign that
// no service is running.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Gives nullopt for a lone backslash at the end, an unknown escape or an incomplete \x, so that a
// typing error is reported instead of being sent as it stands.
std::optional<std::string> DecodeCEscapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      // Takes just the one digit, with no octal form: \012 is a NUL byte followed by the
      // characters "12".
      case '0':
        out += '\0';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        // A digit past the end of the text counts as -1, like a character that is no hex digit, so
        // "\x4" is refused without reading beyond it.
        int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        // Exactly two digits are used: "\x41B" gives 4 * 16 + 1 = 65, the letter 'A', and the 'B'
        // follows as ordinary text.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Fills *out in every outcome, success or failure; printing it is left to the caller.
int RunAdminCommand(const std::vector<std::string>& args, std::string* out) {
  std::string dir;
  std::vector<std::string> rest;
  // The option may stand anywhere among the words, and the last one given wins. Without a value
  // after it, it stays in rest.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--state-dir" && i + 1 < args.size()) {
      dir = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  // The word count and the first word keep these flags exclusive: "send" with three words is text,
  // with four it needs --bytes. The code below relies on at most one being set.
  bool agents = rest.size() == 1 && rest[0] == "agents";
  bool start = rest.size() == 2 && rest[0] == "start";
  bool drop = rest.size() == 2 && rest[0] == "drop";
  bool sendBytes = rest.size() == 4 && rest[0] == "send" && rest[2] == "--bytes";
  bool sendText = rest.size() == 3 && rest[0] == "send";
  bool listen = rest.size() == 2 && rest[0] == "listen" && (rest[1] == "on" || rest[1] == "off");
  // schedule MACHINE|--all SECONDS [--slip FRACTION], schedule MACHINE|--all off
  bool schedule =
      rest.size() >= 3 && rest[0] == "schedule" &&
      (rest.size() == 3 || (rest.size() == 5 && rest[3] == "--slip" && rest[2] != "off"));
  // A bad escape leaves text empty, which leads to the usage message below just as an unknown
  // command does.
  std::optional<std::string> text = sendText ? DecodeCEscapes(rest[2]) : std::nullopt;
  if (dir.empty() ||
      (!agents && !start && !drop && !listen && !sendBytes && !schedule && !(sendText && text))) {
    *out =
        "usage: ploz-standin admin --state-dir DIR agents | start MACHINE | drop MACHINE\n"
        "       | send MACHINE TEXT (C escapes: \\n \\t \\r \\0 \\\\ \\xNN)\n"
        "       | send MACHINE --bytes N (N filler bytes, no line feed) | listen on|off\n"
        "       | schedule MACHINE|--all SECONDS [--slip FRACTION] | schedule MACHINE|--all off\n";
    return 2;
  }
  if (schedule) {
    // Checked here too, so that a typing error is told before any request.
    std::optional<ploz::Error> bad;
    // "off" takes the place of the interval and has nothing to parse.
    if (rest[2] != "off") {
      ploz::ErrorOr<int64_t> seconds = ParseIntervalSeconds(rest[2]);
      if (!seconds.ok()) bad = seconds.error();
      if (!bad && rest.size() == 5) {
        ploz::ErrorOr<double> slip = ParseSlip(rest[4]);
        if (!slip.ok()) bad = slip.error();
      }
    }
    if (rest[1] != "--all" && !IsShowableName(rest[1])) {
      bad = ploz::Error("MACHINE must be a name an agent can log in with");
    }
    if (bad) {
      *out = "ploz-standin admin: " + bad->message() + "\n";
      return 2;
    }
  }
  std::string url = FirstLine(AdminUrlPath(dir)), token = FirstLine(AdminTokenPath(dir));
  const std::string prefix = "https://127.0.0.1:";
  // rfind with position 0 tests for a prefix. An address of another form ends here too, before the
  // port is cut from it.
  if (url.rfind(prefix, 0) != 0 || token.empty()) {
    *out = "no running stand-in in " + dir + "\n";
    return 1;
  }
  httplib::SSLClient cli("127.0.0.1", std::stoi(url.substr(prefix.size())));
  // The service's own CA from the state directory is what its certificate is verified against.
  cli.set_ca_cert_path(CertPathsIn(dir).caCert.c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_connection_timeout(5, 0);
  httplib::Headers h = {{"Authorization", "Bearer " + token}};
  httplib::Params params;
  if (listen) {
    params.emplace("state", rest[1]);
  } else if (schedule) {
    if (rest[1] == "--all") {
      params.emplace("all", "1");
    } else {
      params.emplace("machine", rest[1]);
    }
    params.emplace("interval", rest[2]);
    // Sent only when given, so that the service can tell a missing slip from a chosen one.
    if (rest.size() == 5) params.emplace("slip", rest[4]);
  } else if (!agents) {
    params.emplace("machine", rest[1]);
  }
  if (sendBytes) params.emplace("bytes", rest[3]);
  // The decoded bytes go out as a form parameter, whose percent-encoding carries line feeds and
  // NUL bytes intact.
  if (sendText) params.emplace("text", *text);
  const char* path = start      ? "/start"
                     : drop     ? "/drop"
                     : listen   ? "/listen"
                     : schedule ? "/schedule"
                                : "/send";
  httplib::Result r = agents ? cli.Get("/agents", h) : cli.Post(path, h, params);
  // Empty only when no HTTP answer came at all; an answer with an error status is handled further
  // down.
  if (!r) {
    *out = "cannot reach the admin interface: " + httplib::to_string(r.error()) + "\n";
    return 1;
  }
  if (r->status == 200 || r->status == 202) {
    *out = r->body + "\n";
    return 0;
  }
  // The service's own words, not a JSON document to read.
  nlohmann::json answer = nlohmann::json::parse(r->body, nullptr, false);
  // Parsing runs without exceptions, so a body that is not JSON yields a value that is no object
  // and is shown as it came.
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
    *out =
        "ploz-standin admin: " + ploz::EscapeOutsideText(answer["error"].get<std::string>()) + "\n";
  } else {
    *out = r->body + "\n";
  }
  return 1;
}

}  // namespace standin
