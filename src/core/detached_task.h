// Starting a thread can fail: a limit on the processes of a user or of the
// system, or no memory left for another stack. std::thread reports that by
// throwing, which would end the process with an abort; the callers here
// report it as a failure of what the thread was to do instead.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace ploz {

// Runs f(args...) on a new detached thread. On failure f does not run, and
// the arguments are released on the calling thread.
template <class F, class... Args>
[[nodiscard]] std::optional<Error> StartDetached(F&& f, Args&&... args) {
  try {
    std::thread(std::forward<F>(f), std::forward<Args>(args)...).detach();
  } catch (const std::system_error& e) {
    return Error("Unable to start a thread: " + e.code().message());
  }
  return std::nullopt;
}

}  // namespace ploz
