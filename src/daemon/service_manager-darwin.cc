// The actions under launchd: the property list, launchctl for the rest.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "daemon/launchd_plist.h"
#include "daemon/service_manager.h"
#include "daemon/systemd_unit.h"
#include "platform/new_file.h"
#include "platform/process.h"

namespace ploz {
namespace {

std::string PlistPath(const ServiceSpec& spec) {
  return spec.root + LaunchdPlistPath(kServiceName);
}

std::optional<Error> Launchctl(const std::string& verb, const std::string& path) {
  ErrorOr<CommandOutput> run = RunCommand({"launchctl", verb, path});
  if (!run.ok()) return Error("\"launchctl\" failed: " + run.error().message());
  if (run.value().status == 0) return std::nullopt;
  return Error("\"launchctl\" failed: exit status " + std::to_string(run.value().status) + ", " +
               run.value().output);
}

std::optional<Error> Install(const ServiceSpec& spec) {
  std::vector<std::string> args = {spec.executable, "daemonmode", spec.authFile, spec.machine};
  if (!spec.comment.empty()) args.push_back(spec.comment);
  const std::string path = PlistPath(spec);
  if (auto err = WriteNewFile(path, LaunchdPlist(kServiceName, args), 0644)) {
    if (err->Is(ErrorCode::kExists))
      return Error(ErrorCode::kExists, "Init already exists: " + path);
    return err;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> PerformServiceAction(std::string_view action, const ServiceSpec& spec) {
  const std::string path = PlistPath(spec);
  if (action == "install") return Install(spec);
  if (action == "start") return Launchctl("load", path);
  if (action == "stop") return Launchctl("unload", path);
  if (action == "restart") {
    if (auto err = Launchctl("unload", path)) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Launchctl("load", path);
  }
  if (action == "uninstall") {
    (void)Launchctl("unload", path);
    if (::unlink(path.c_str()) != 0) return Error("remove " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  return Error("Unknown action " + std::string(action));
}

std::string ServiceSystemName() {
  return "darwin-launchd";
}

}  // namespace ploz
