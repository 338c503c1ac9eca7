// The operating system and processor architecture this binary is built for.
#pragma once

#include <string_view>

namespace ploz {

// Lower-case names as the service knows them: "linux", "darwin"; "amd64", "arm64".
std::string_view BuildOS();
std::string_view BuildArch();

}  // namespace ploz
