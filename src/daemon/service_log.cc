#include "daemon/service_log.h"

#include <ctime>
#include <string>

namespace ploz {

void ConsoleServiceLog::Write(std::string_view prefix, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
  std::string line = std::string(prefix) + stamp + std::string(text) + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(line.data(), 1, line.size(), to_);
  std::fflush(to_);
}

}  // namespace ploz
