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

// Refuses what a directive cannot carry: a control character anywhere; in
// the program name of ExecStart= a quote, backslash or "$" (systemd takes
// no quote or backslash there and does not undo "$$"); a LoadCredential=
// path ending in a backslash (the line would go on) or a blank (it would
// be cut off).
[[nodiscard]] std::optional<Error> CheckUnitValues(const UnitValues& v);

// The unit file's text, or the error of CheckUnitValues. The machine name
// and the comment follow "--", so that neither can become a flag.
[[nodiscard]] ErrorOr<std::string> UnitText(const UnitValues& v);

}  // namespace ploz
