// The service log: info, warning and error lines for whoever supervises the
// agent (a terminal, or the service manager's journal).
#pragma once

#include <cstdio>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace ploz {

class ServiceLog {
 public:
  virtual ~ServiceLog() = default;
  virtual void Info(std::string_view text) = 0;
  virtual void Warning(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
};

// On standard error. In a terminal: "I: ", "W: " or "E: ", the local time
// as hh:mm:ss, a blank and the text. Under the journal: "<6>", "<4>" or
// "<3>" and the text, which the journal takes as the priority.
class ConsoleServiceLog final : public ServiceLog {
 public:
  enum class Form { kTerminal, kJournal };
  explicit ConsoleServiceLog(Form form = Form::kTerminal, FILE* to = stderr)
      : form_(form), to_(to) {}
  void Info(std::string_view text) override { Write("I: ", "<6>", text); }
  void Warning(std::string_view text) override { Write("W: ", "<4>", text); }
  void Error(std::string_view text) override { Write("E: ", "<3>", text); }

 private:
  void Write(std::string_view terminal, std::string_view journal, std::string_view text);
  const Form form_;
  // Lines from many tasks go out whole, one at a time.
  Mutex mu_;
  FILE* const to_ PT_GUARDED_BY(mu_);
};

}  // namespace ploz
