// HTTP basic authentication with the service's accounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "standin/access/credentials.h"

namespace standin {

// The account that an Authorization header's "Basic" credentials name,
// when the password is that account's; nullopt for anything else.
std::optional<std::string> BasicAuthAccount(const Credentials& credentials,
                                            std::string_view authorization);

// The WWW-Authenticate value that asks for them.
constexpr const char* kBasicChallenge = "Basic realm=\"ploz-standin\", charset=\"UTF-8\"";

}  // namespace standin
