// One line per request in the state directory, with secrets masked.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace standin {

// The request target with the values of secret query members ("key", "req",
// "apikey", "upassword", and the results key at the start of "c") shown as "****".
std::string MaskTarget(std::string_view target);

// A form body ("a=1&b=2") with the values of secret members masked.
std::string MaskForm(std::string_view body);

class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  [[nodiscard]] std::optional<ploz::Error> Open(const std::string& path);
  // where: "api", "test 127.0.0.2", "control", ...; text is already masked.
  void Add(std::string_view where, std::string_view text);

 private:
  ploz::Mutex mu_;
  FILE* f_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace standin
