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

// setup.root goes in front as plain text: empty gives the path on the running system, "/tmp/r"
// gives the same path right behind "/tmp/r". Every action takes its path from here, so they agree
// on one file.
std::string PlistPath(const ServiceSetup& setup) {
  return setup.root + LaunchdPlistPath(kServiceName);
}

// Two failures become one Error: the command could not be run, or it ended with a status other
// than 0, and then its output joins the message.
std::optional<Error> Launchctl(const std::string& verb, const std::string& path) {
  ErrorOr<CommandOutput> run = RunCommand({"launchctl", verb, path});
  if (!run.ok()) return Error("\"launchctl\" failed: " + run.error().message());
  if (run.value().status == 0) return std::nullopt;
  return Error("\"launchctl\" failed: exit status " + std::to_string(run.value().status) + ", " +
               run.value().output);
}

std::optional<Error> Install(const ServiceSetup& setup) {
  // The names after "--", so that neither can become a flag.
  std::vector<std::string> args = {setup.executable, "daemonmode", "--", setup.authFile,
                                   setup.machine};
  if (!setup.comment.empty()) args.push_back(setup.comment);
  const std::string path = PlistPath(setup);
  // An existing file keeps the code kExists and gains its path in the message, so a caller can
  // still tell it from other write errors, which pass through unchanged.
  if (auto err = WriteNewFile(path, LaunchdPlist(kServiceName, args), 0644)) {
    if (err->Is(ErrorCode::kExists))
      return Error(ErrorCode::kExists, "Init already exists: " + path);
    return err;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> PerformServiceAction(std::string_view action, const ServiceSetup& setup) {
  const std::string path = PlistPath(setup);
  if (action == "install") return Install(setup);
  if (action == "start") return Launchctl("load", path);
  if (action == "stop") return Launchctl("unload", path);
  if (action == "restart") {
    // A failed unload ends the restart here, and load is not tried.
    if (auto err = Launchctl("unload", path)) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Launchctl("load", path);
  }
  if (action == "uninstall") {
    (void)Launchctl("unload", path);
    // The result of the unload is dropped, so a service that is not loaded can still be removed;
    // only a failing unlink makes uninstall fail.
    if (::unlink(path.c_str()) != 0) return Error("remove " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  return Error("Unknown action " + std::string(action));
}

std::string ServiceSystemName() {
  return "darwin-launchd";
}

}  // namespace ploz
