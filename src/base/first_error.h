// The error that ended a piece of work done by several threads: the first
// one kept, the rest dropped, for the one who started them to hand up.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace ploz {

class FirstError {
 public:
  // Keeps err unless an error was kept before.
  void Keep(Error err) {
    MutexLock lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  [[nodiscard]] std::optional<Error> Get() const {
    MutexLock lock(mu_);
    return err_;
  }

 private:
  mutable Mutex mu_;
  std::optional<Error> err_ GUARDED_BY(mu_);
};

}  // namespace ploz
