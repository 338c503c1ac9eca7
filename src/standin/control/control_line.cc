/*
 * Sorts one line from an agent into a login, a pong, a keep-alive or an empty line; anything else
 * keeps the default kind. Logins are split at their tabs before white space is dropped, because
 * the tabs separate the fields.
 */
#include "standin/control/control_line.h"

#include <cctype>
#include <vector>

#include "standin/access/names.h"

namespace standin {
namespace {

// The line without any white space, the way the agent compares lines too.
std::string Squeezed(std::string_view s) {
  std::string out;
  for (char c : s) {
    // isspace is undefined for negative values, which bytes above 0x7f can be where char is
    // signed.
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

}  // namespace

ControlLine ParseControlLine(std::string_view line) {
  ControlLine out;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, 6) == "login\t") {
    std::vector<std::string_view> f;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // Exactly three fields are needed, so one more tab spoils the login and leaves user and
    // machine unset.
    if (f.size() == 3 && IsShowableName(f[1]) && IsShowableName(f[2])) {
      out.kind = ControlKind::kLogin;
      out.user = f[1];
      out.machine = f[2];
    }
    return out;
  }
  std::string s = Squeezed(line);
  if (s.empty()) {
    out.kind = ControlKind::kEmpty;
  } else if (s == "pong") {
    // Letter case matters: "pong" and "Pong" are different kinds.
    out.kind = ControlKind::kPong;
  } else if (s == "Pong") {
    out.kind = ControlKind::kKeepAlive;
  }
  return out;
}

}  // namespace standin
