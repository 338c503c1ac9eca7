// The actions under systemd: the unit file, systemctl for the rest.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/service_manager.h"
#include "daemon/systemd_unit.h"
#include "platform/new_file.h"
#include "platform/process.h"

namespace ploz {
namespace {

const std::string kUnitName = std::string(kServiceName) + ".service";

std::string UnitPath(const ServiceSpec& spec) {
  return spec.root + "/etc/systemd/system/" + kUnitName;
}

// Whether systemd is the running service manager; an installation into
// another root never talks to it.
bool SystemdRuns(const ServiceSpec& spec) {
  return spec.root.empty() && ::access("/run/systemd/system", F_OK) == 0;
}

std::optional<Error> Systemctl(const ServiceSpec& spec, std::vector<std::string> args) {
  std::vector<std::string> argv = {"systemctl"};
  if (!spec.root.empty()) argv.push_back("--root=" + spec.root);
  argv.insert(argv.end(), args.begin(), args.end());
  ErrorOr<CommandOutput> run = RunCommand(argv);
  if (!run.ok()) return Error("\"systemctl\" failed: " + run.error().message());
  if (run.value().status == 0) return std::nullopt;
  std::string output = run.value().output;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return Error("\"systemctl\" failed: exit status " + std::to_string(run.value().status) + ", " +
               output);
}

std::optional<Error> Install(const ServiceSpec& spec) {
  auto [text, bad] = UnitText(
      UnitValues{spec.executable, spec.authFile, spec.machine, spec.comment, spec.environment});
  if (bad) return bad;
  const std::string path = UnitPath(spec);
  if (auto err = WriteNewFile(path, text, 0644)) {
    if (err->Is(ErrorCode::kExists))
      return Error(ErrorCode::kExists, "Init already exists: " + path);
    return err;
  }
  if (SystemdRuns(spec)) {
    if (auto err = Systemctl(spec, {"daemon-reload"})) return err;
  }
  if (auto err = Systemctl(spec, {"enable", kUnitName})) {
    // Without its enablement the unit would block the next install.
    ::unlink(path.c_str());
    return err;
  }
  return std::nullopt;
}

std::optional<Error> Uninstall(const ServiceSpec& spec) {
  if (SystemdRuns(spec)) (void)Systemctl(spec, {"stop", kUnitName});
  if (auto err = Systemctl(spec, {"disable", kUnitName})) return err;
  const std::string path = UnitPath(spec);
  if (::unlink(path.c_str()) != 0) return Error("remove " + path + ": " + std::strerror(errno));
  if (SystemdRuns(spec)) return Systemctl(spec, {"daemon-reload"});
  return std::nullopt;
}

}  // namespace

std::optional<Error> PerformServiceAction(std::string_view action, const ServiceSpec& spec) {
  if (action == "install") return Install(spec);
  if (action == "uninstall") return Uninstall(spec);
  if (action == "start" || action == "stop" || action == "restart") {
    return Systemctl(spec, {std::string(action), kUnitName});
  }
  return Error("Unknown action " + std::string(action));
}

std::string ServiceSystemName() {
  return ::access("/run/systemd/system", F_OK) == 0 ? "linux-systemd" : "linux";
}

}  // namespace ploz
