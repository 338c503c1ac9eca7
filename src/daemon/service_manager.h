// The service-manager actions: install, uninstall, start, stop, restart.
// systemd on Linux, launchd on macOS; the agent itself needs neither.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ploz {

struct PlozAppRuntime;
struct Settings;

inline constexpr std::string_view kServiceDisplayName = "Merovell commandline client";

// Everything an action needs, checked and made absolute beforehand.
struct ServiceSetup {
  std::string executable;  // absolute path of the running plozcli
  std::string authFile;    // absolute path of the credentials file (install)
  std::string machine;
  std::string comment;                                           // install only; may be empty
  std::vector<std::pair<std::string, std::string>> environment;  // PLOZ_* overrides
  // Install into this directory tree instead of the running system (the
  // PLOZ_SERVICE_ROOT variable); empty for the system itself.
  std::string root;
};

// The setup for action from the record and the settings. For "install"
// it refuses a user or machine name with a control character and a
// credentials file that is missing or cannot be read, and calls warn when
// other users can read that file. The password is never part of it.
[[nodiscard]] ErrorOr<ServiceSetup> MakeServiceSetup(
    const PlozAppRuntime& R, const Settings& settings, std::string_view action,
    const std::function<void(std::string_view)>& warn);

// Carries out the named action; "Unknown action NAME" for any other name.
[[nodiscard]] std::optional<Error> PerformServiceAction(std::string_view action,
                                                        const ServiceSetup& setup);

// The name of the service system in use, for the service log.
std::string ServiceSystemName();

}  // namespace ploz
