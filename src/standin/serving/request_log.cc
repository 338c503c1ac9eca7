#include "standin/serving/request_log.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "standin/serving/http_request.h"

namespace standin {
namespace {

bool IsSecret(std::string_view name) {
  return name == "key" || name == "req" || name == "apikey" || name == "upassword" ||
         name == "password";
}

// Masks the values of secret members of an &-separated list.
std::string MaskMembers(std::string_view members) {
  std::string out;
  bool first = true;
  for (std::string_view m : FormMembers(members)) {
    if (!first) out.push_back('&');
    first = false;
    auto [name, value] = SplitMember(m);
    if (value && IsSecret(name)) {
      out.append(name).append("=****");
    } else if (value && name == "c") {
      // The request tag starts with the results key: "<key>-<time>-<n>".
      size_t dash = value->find('-');
      out.append("c=****");
      if (dash != std::string_view::npos) out.append(value->substr(dash));
    } else {
      out.append(m);
    }
  }
  return out;
}

}  // namespace

std::string MaskTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  return std::string(target.substr(0, q + 1)) + MaskMembers(target.substr(q + 1));
}

std::string MaskForm(std::string_view body) {
  return MaskMembers(body);
}

RequestLog::~RequestLog() {
  if (f_) fclose(f_);
}

std::optional<ploz::Error> RequestLog::Open(const std::string& path) {
  ploz::MutexLock lock(mu_);
  f_ = fopen(path.c_str(), "ae");
  if (!f_) return ploz::Error("cannot open " + path + ": " + std::strerror(errno));
  return std::nullopt;
}

void RequestLog::Add(std::string_view where, std::string_view text) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(tv.tv_usec / 1000));
  std::string line;
  line.reserve(text.size() + 64);
  line.append(stamp).append(" ").append(where).append(" ");
  // One request, one line: whatever a client sent must not start a new one.
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  ploz::MutexLock lock(mu_);
  if (!f_) return;
  fwrite(line.data(), 1, line.size(), f_);
  fflush(f_);
}

}  // namespace standin
