// The systemd unit that runs the agent as a service, with every value
// escaped by the rules of the directive it lands in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ploz {

inline constexpr std::string_view kServiceName = "PlozCLIService";

struct UnitValues {
  std::string executable;  // absolute path of plozcli
  std::string authFile;    // absolute path of the credentials file
  std::string machine;
  std::string comment;                                           // may be empty
  std::vector<std::pair<std::string, std::string>> environment;  // PLOZ_* overrides
};

// An ExecStart= argument: in double quotes, "\" and """ escaped with "\",
// "%" doubled for the specifier expansion and "$" doubled for the
// variable expansion.
std::string QuoteExecArgument(std::string_view value);
// An Environment= assignment: the same, but "$" is left alone (the
// directive expands no variables).
std::string QuoteEnvironment(std::string_view name, std::string_view value);
// The LoadCredential= path: only "%" is special there.
std::string EscapeCredentialPath(std::string_view path);

// The unit file's text; an error when a value holds a control character,
// which no directive can carry.
[[nodiscard]] std::pair<std::string, std::optional<Error>> UnitText(const UnitValues& v);

}  // namespace ploz
