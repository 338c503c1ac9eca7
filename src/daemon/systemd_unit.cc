#include "daemon/systemd_unit.h"

namespace ploz {
namespace {

// One pass puts the extra character before each special one, so nothing is escaped twice. With
// dollars set, 5% $A becomes 5%% $$A; without, 5%% $A.
std::string Escape(std::string_view value, bool dollars) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && dollars) out += '$';
    out += c;
  }
  return out;
}

bool HasControl(std::string_view text) {
  // Read as unsigned char, because the bytes of UTF-8 letters would be negative in a signed char
  // and count as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool EndsInBlankOrBackslash(std::string_view text) {
  return !text.empty() && (text.back() == '\\' || text.back() == ' ');
}

}  // namespace

std::optional<Error> CheckUnitValues(const UnitValues& v) {
  std::vector<std::string_view> values = {v.executable, v.authFile, v.machine, v.comment};
  // Names are checked like values, since a new line in either would start a line of its own in the
  // unit.
  for (const auto& [name, value] : v.environment) {
    values.push_back(name);
    values.push_back(value);
  }
  for (std::string_view value : values) {
    if (HasControl(value)) {
      return Error("a service value must not contain control characters");
    }
  }
  // systemd refuses a program name with a quote or a backslash, and does
  // not undo "$$" in it; the path is left as it is, never rewritten.
  if (v.executable.find_first_of("\"'\\$") != std::string::npos) {
    return Error("the path of plozcli, " + v.executable +
                 ", holds a quote, backslash or dollar sign, which systemd does not take in a "
                 "program name; install it under another path");
  }
  // A backslash at the end would join the next line to LoadCredential=,
  // and a blank there would be cut off.
  if (EndsInBlankOrBackslash(v.authFile)) {
    return Error("the credentials file path " + v.authFile +
                 " ends in a blank or backslash, which a unit file cannot keep; rename it");
  }
  return std::nullopt;
}

std::string QuoteExecArgument(std::string_view value) {
  return "\"" + Escape(value, true) + "\"";
}

std::string QuoteEnvironment(std::string_view name, std::string_view value) {
  // The quotes enclose the whole assignment, so a blank in the value does not begin a second one.
  return "\"" + Escape(std::string(name) + "=" + std::string(value), false) + "\"";
}

std::string EscapeCredentialPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

ErrorOr<std::string> UnitText(const UnitValues& v) {
  if (auto err = CheckUnitValues(v)) return *std::move(err);
  // The names after "--": the agent's parser takes them as they are, even
  // one that starts with a dash.
  std::string exec = QuoteExecArgument(v.executable) + " daemonmode -- " +
                     "\"${CREDENTIALS_DIRECTORY}/authfile\" " + QuoteExecArgument(v.machine);
  if (!v.comment.empty()) exec += " " + QuoteExecArgument(v.comment);
  std::string t;
  t += "[Unit]\n";
  t += "Description=Merovell commandline client.\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + exec + "\n";
  t += "LoadCredential=authfile:" + EscapeCredentialPath(v.authFile) + "\n";
  for (const auto& [name, value] : v.environment) {
    t += "Environment=" + QuoteEnvironment(name, value) + "\n";
  }
  t += "Restart=on-failure\n";
  t += "RestartSec=30s\n";
  t += "SyslogIdentifier=" + std::string(kServiceName) + "\n";
  t += "DynamicUser=yes\n";
  t += "StateDirectory=" + std::string(kServiceName) + "\n";
  t += "WorkingDirectory=%S/" + std::string(kServiceName) + "\n";
  t += "AmbientCapabilities=CAP_NET_RAW\n";
  t += "CapabilityBoundingSet=CAP_NET_RAW\n";
  t += "NoNewPrivileges=yes\n";
  t += "ProtectSystem=strict\n";
  t += "ProtectHome=yes\n";
  t += "PrivateTmp=yes\n";
  t += "PrivateDevices=yes\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "ProtectClock=yes\n";
  t += "ProtectHostname=yes\n";
  t += "ProtectProc=invisible\n";
  t += "RestrictNamespaces=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  t += "LockPersonality=yes\n";
  t += "MemoryDenyWriteExecute=yes\n";
  t += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n";
  t += "SystemCallFilter=@system-service\n";
  t += "SystemCallArchitectures=native\n";
  t += "UMask=0077\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

}  // namespace ploz
