// The "APIauth" step: a fresh test log and the temporary key of the test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace ploz {

struct PlozAppRuntime;
struct UserFlags;

struct AuthCredentials {
  std::string body;      // form-encoded
  std::string announce;  // the console line, empty when nothing is shown
};

// User name and password when both are given, else the user's API key, else
// the default key. The password is never part of announce.
AuthCredentials ChooseCredentials(const UserFlags& flags, const std::string& defaultKey);

// base + "/auth?plat=<platform>&v=<version>"
std::string AuthURL(const std::string& base, std::string_view platform, std::string_view version);

struct AuthReply {
  std::optional<std::string> key;
  std::optional<std::string> errormsg;
};

// Reads a 200 reply; an error when the body is not a JSON object.
ErrorOr<AuthReply> ParseAuthReply(std::string_view body);

// The work of the "APIauth" step: resets the per-test state, restarts both
// logs and obtains the test's temporary key; the error that ends the test.
[[nodiscard]] std::optional<Error> ObtainTempkey(PlozAppRuntime& R);

}  // namespace ploz
