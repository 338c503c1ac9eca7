#include "api/request_tag.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/runtime.h"

namespace ploz {

std::string AddAdditionalQueryStrings(PlozAppRuntime& R) {
  // Increment and read are one operation: concurrent streams never share a tag.
  int64_t n = R.IncNumber.fetch_add(1) + 1;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return R.Postkey + "-" + std::to_string(secs) + "-" + std::to_string(n);
}

}  // namespace ploz
