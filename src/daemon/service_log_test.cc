/*
 * Captures the output of ConsoleServiceLog in a memory stream and compares it with the expected
 * text: exactly for the journal form, by pattern for the terminal form, whose times vary.
 */
#include "daemon/service_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace ploz {
namespace {

std::string Written(ConsoleServiceLog::Form form) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  {
    ConsoleServiceLog log(form, f);
    log.Info("Connected.");
    log.Warning("Test already running");
    log.Error("Test failed");
  }
  // Closing the stream brings buf and size up to date. The buffer stays the caller's to free, so
  // it is copied into out first.
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

TEST(DaemonServiceLog, TerminalAndJournalForms) {
  EXPECT_EQ(Written(ConsoleServiceLog::Form::kJournal),
            "<6>Connected.\n<4>Test already running\n<3>Test failed\n");
  EXPECT_TRUE(std::regex_match(Written(ConsoleServiceLog::Form::kTerminal),
                               std::regex("I: \\d\\d:\\d\\d:\\d\\d Connected\\.\n"
                                          "W: \\d\\d:\\d\\d:\\d\\d Test already running\n"
                                          "E: \\d\\d:\\d\\d:\\d\\d Test failed\n")));
}

}  // namespace
}  // namespace ploz
