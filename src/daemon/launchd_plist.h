// The launchd registration of the agent: a property list that names the
// program and its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ploz {

// Where launchd looks for system-wide daemons.
std::string LaunchdPlistPath(std::string_view label);

// Text escaped for an XML element: & ' < > " as character references.
std::string XmlEscape(std::string_view text);

// The property list: Label, ProgramArguments (the executable, then the
// service arguments), SessionCreate false, KeepAlive true, RunAtLoad false,
// Disabled false.
std::string LaunchdPlist(std::string_view label, const std::vector<std::string>& programArguments);

}  // namespace ploz
