// The credentials file's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "core/auth_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every line a failure may print: fixed words and numbers, never a piece
  // of the file (which holds the password).
  static const std::regex kAllowed(
      "Unable to read JSON from file\\.|Unable to read (uname|upassword) in JSON from file\\."
      "|Error returned : JSON (syntax error|nested deeper than 64 levels) at line [0-9]+, "
      "column [0-9]+|Error returned : JSON number out of range"
      "|Error returned : the JSON value is [a-z]+, not an object"
      "|not a string|key '(uname|upassword)' not found");
  std::string text(reinterpret_cast<const char*>(data), size);
  ploz::AuthFileContents got = ploz::ParseAuthFileText(text);
  for (const std::string& line : got.failure) {
    if (!std::regex_match(line, kAllowed)) abort();
  }
  return 0;
}
