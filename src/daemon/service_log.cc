#include "daemon/service_log.h"

#include <ctime>
#include <string>

namespace ploz {

void ConsoleServiceLog::Write(std::string_view terminal, std::string_view journal,
                              std::string_view text) {
  std::string line;
  if (form_ == Form::kJournal) {
    line = std::string(journal) + std::string(text) + "\n";
  } else {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
    line = std::string(terminal) + stamp + std::string(text) + "\n";
  }
  MutexLock lock(mu_);
  std::fwrite(line.data(), 1, line.size(), to_);
  std::fflush(to_);
}

}  // namespace ploz
