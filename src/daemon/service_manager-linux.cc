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

std::string UnitPath(const ServiceSetup& setup) {
  return setup.root + "/etc/systemd/system/" + kUnitName;
}

// Whether systemd is the running service manager; an installation into
// another root never talks to it.
bool SystemdRuns(const ServiceSetup& setup) {
  return setup.root.empty() && ::access("/run/systemd/system", F_OK) == 0;
}

// With a root set, "--root=" goes before the verb, so systemctl works on the unit files of that
// tree: root "/tmp/r" with {"enable", kUnitName} runs systemctl --root=/tmp/r enable
// PlozCLIService.service.
std::optional<Error> Systemctl(const ServiceSetup& setup, std::vector<std::string> args) {
  std::vector<std::string> argv = {"systemctl"};
  if (!setup.root.empty()) argv.push_back("--root=" + setup.root);
  argv.insert(argv.end(), args.begin(), args.end());
  ErrorOr<CommandOutput> run = RunCommand(argv);
  if (!run.ok()) return Error("\"systemctl\" failed: " + run.error().message());
  if (run.value().status == 0) return std::nullopt;
  std::string output = run.value().output;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return Error("\"systemctl\" failed: exit status " + std::to_string(run.value().status) + ", " +
               output);
}

std::optional<Error> Install(const ServiceSetup& setup) {
  ErrorOr<std::string> text = UnitText(UnitValues{setup.executable, setup.authFile, setup.machine,
                                                  setup.comment, setup.environment});
  if (!text.ok()) return text.error();
  const std::string path = UnitPath(setup);
  if (auto err = WriteNewFile(path, text.value(), 0644)) {
    if (err->Is(ErrorCode::kExists))
      return Error(ErrorCode::kExists, "Init already exists: " + path);
    return err;
  }
  if (SystemdRuns(setup)) {
    if (auto err = Systemctl(setup, {"daemon-reload"})) return err;
  }
  if (auto err = Systemctl(setup, {"enable", kUnitName})) {
    // Without its enablement the unit would block the next install.
    ::unlink(path.c_str());
    return err;
  }
  return std::nullopt;
}

// The order matters: stop while the manager still knows the unit, disable while the file with its
// [Install] section is still there, then delete, then reload so that the manager forgets it. A
// failed stop is ignored, but a failed disable returns with the file still in place.
std::optional<Error> Uninstall(const ServiceSetup& setup) {
  if (SystemdRuns(setup)) (void)Systemctl(setup, {"stop", kUnitName});
  if (auto err = Systemctl(setup, {"disable", kUnitName})) return err;
  const std::string path = UnitPath(setup);
  if (::unlink(path.c_str()) != 0) return Error("remove " + path + ": " + std::strerror(errno));
  if (SystemdRuns(setup)) return Systemctl(setup, {"daemon-reload"});
  return std::nullopt;
}

}  // namespace

std::optional<Error> PerformServiceAction(std::string_view action, const ServiceSetup& setup) {
  if (action == "install") return Install(setup);
  if (action == "uninstall") return Uninstall(setup);
  if (action == "start" || action == "stop" || action == "restart") {
    // The action's name is passed on as the systemctl verb, which is why just these three names
    // get here.
    return Systemctl(setup, {std::string(action), kUnitName});
  }
  return Error("Unknown action " + std::string(action));
}

std::string ServiceSystemName() {
  return ::access("/run/systemd/system", F_OK) == 0 ? "linux-systemd" : "linux";
}

}  // namespace ploz
