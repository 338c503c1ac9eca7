// The optional JSON credentials file ({"uname": ..., "upassword": ...}).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"

namespace ploz {

struct PlozAppRuntime;

// Reads the credentials file when the "authfile" flag named one. Runs right
// after the flags are parsed, so the file's values win over the flags'.
void LoadCLI(PlozAppRuntime& R);

// Fills WebUsername and WebPassword from afile. Every failure prints its
// messages on standard output and ends the process with status 2.
void LoadAuthFile(PlozAppRuntime& R, const std::string& afile);

// What reading a credentials file came to, without printing or exiting.
struct AuthFileContents {
  // Set once the file got as far as that member: the value, or "" when the
  // member could not be read.
  std::optional<std::string> uname;
  std::optional<std::string> upassword;
  // The lines to print before giving up; empty when both members were read.
  std::vector<std::string> failure;
};
AuthFileContents ReadAuthFile(const std::string& afile);
// The part of ReadAuthFile that reads the file's text.
AuthFileContents ParseAuthFileText(const std::string& text);

// Whether path exists, or why it could not be examined for any reason
// other than its absence. Readers treat such a path as existing: opening
// it reports the reason.
[[nodiscard]] ErrorOr<bool> Fileexists(const std::string& path);

}  // namespace ploz
