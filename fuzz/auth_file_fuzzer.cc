// The credentials file's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/auth_file.h"

// Every text a failure line may hold that is not taken from the file.
constexpr std::string_view kOwnWords =
    "Unable to read JSON from file. Unable to read uname in JSON from file. "
    "Unable to read upassword in JSON from file. Error returned : JSON syntax error at line "
    "JSON nested deeper than 64 levels at line , column not a string key 'uname' not found "
    "key 'upassword' not found the JSON value is array, not an object the JSON value is "
    "string, not an object number boolean null discarded binary 0123456789";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ploz::AuthFileContents got = ploz::ParseAuthFileText(text);
  // A failure never quotes the file: the password may be in it. Check that
  // no failure line holds a run of the file's text longer than a field name.
  for (const std::string& line : got.failure) {
    for (size_t at = 0; at + 12 <= text.size(); ++at) {
      std::string_view piece(text.data() + at, 12);
      if (piece.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
      if (line.find(piece) != std::string::npos && kOwnWords.find(piece) == std::string::npos) {
        abort();
      }
    }
  }
  return 0;
}
