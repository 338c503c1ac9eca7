// The service log: info, warning and error lines for whoever supervises the
// agent (a terminal, or the service manager's journal).
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace ploz {

class ServiceLog {
 public:
  virtual ~ServiceLog() = default;
  virtual void Info(std::string_view text) = 0;
  virtual void Warning(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
};

// In a terminal: "I: ", "W: " or "E: ", the local time as hh:mm:ss, a blank
// and the text, on standard error.
class ConsoleServiceLog final : public ServiceLog {
 public:
  explicit ConsoleServiceLog(FILE* to = stderr) : to_(to) {}
  void Info(std::string_view text) override { Write("I: ", text); }
  void Warning(std::string_view text) override { Write("W: ", text); }
  void Error(std::string_view text) override { Write("E: ", text); }

 private:
  void Write(std::string_view prefix, std::string_view text);
  FILE* const to_;
  std::mutex mu_;
};

}  // namespace ploz
