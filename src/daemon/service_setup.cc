// The checks and the setup that every system's actions share.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/runtime.h"
#include "core/settings.h"
#include "daemon/service_manager.h"
#include "daemon/service_wrapper.h"
#include "platform/process.h"

namespace ploz {
namespace {

// A relative path joined to the working directory; ".." and "." kept out
// so the registration names the file plainly.
ErrorOr<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Error("cannot make " + path + " absolute: " + ec.message());
  // In /home/u, "./sub/../a.json" becomes /home/u/a.json. This works on the text alone: no
  // symbolic link is resolved, and the file need not exist.
  return abs.lexically_normal().string();
}

}  // namespace

ErrorOr<ServiceSetup> MakeServiceSetup(const PlozAppRuntime& R, const Settings& settings,
                                       std::string_view action,
                                       const std::function<void(std::string_view)>& warn) {
  const UserFlags& flags = R.Flags();
  ServiceSetup setup;
  if (!settings.ServiceRoot.empty()) {
    ErrorOr<std::string> abs = Absolute(settings.ServiceRoot);
    if (!abs.ok()) return abs.error();
    setup.root = abs.value();
  }
  ErrorOr<std::string> exe = ExecutablePath();
  if (!exe.ok()) return exe.error();
  setup.executable = exe.value();
  setup.machine = flags.MachineName;
  if (action != "install") return setup;

  if (HasControlByte(flags.WebUsername) || HasControlByte(flags.MachineName) ||
      HasControlByte(flags.Comment)) {
    return Error("the user name, machine name and comment must not contain control characters");
  }
  if (flags.AuthFile.empty()) return Error("install needs a credentials file (-authfile)");
  ErrorOr<std::string> auth = Absolute(flags.AuthFile);
  if (!auth.ok()) return auth.error();
  setup.authFile = auth.value();
  struct stat st;
  if (::stat(setup.authFile.c_str(), &st) != 0) {
    return Error("credentials file " + setup.authFile + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Error("credentials file " + setup.authFile + " is not a file");
  if (::access(setup.authFile.c_str(), R_OK) != 0) {
    return Error("credentials file " + setup.authFile + " cannot be read: " + std::strerror(errno));
  }
  if (st.st_mode & S_IROTH) {
    warn("Warning: other users can read the credentials file " + setup.authFile +
         "; chmod o-r it.");
  }
  setup.comment = flags.Comment;
  setup.environment = settings.ServiceEnvironment;
  return setup;
}

}  // namespace ploz
