// Shows the measured speeds, or writes them to results.json / results.csv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ploz {

struct PlozAppRuntime;

// The record written to results.json.
struct PlozResults {
  std::string UpSpeed;
  std::string DownSpeed;
  std::string Url;
};

// Two-space indented JSON without a final line feed; "<", ">" and "&" in
// strings written as \u003c, \u003e and \u0026.
std::string ResultsJson(const PlozResults& r);

// One CSV record ended by a single line feed; fields quoted only where a
// reader would otherwise misread them.
std::string CsvRecord(std::string_view a, std::string_view b, std::string_view c);

// The work of the "Results" step. A result file that cannot be written is
// a fatal error of the test, with the code kResultNotWritten and the text
// "Cannot write results.json: <reason>": a normal run ends with status 1
// and that text on standard error; in daemon mode the test is marked
// failed. The confirmation line is printed only after a whole write.
[[nodiscard]] std::optional<Error> ShowResults(PlozAppRuntime& R);

void DisplayResults(PlozAppRuntime& R);
[[nodiscard]] std::optional<Error> WriteJSON(PlozAppRuntime& R);
[[nodiscard]] std::optional<Error> WriteCSV(PlozAppRuntime& R);

}  // namespace ploz
