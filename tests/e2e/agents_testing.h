// The agents a stand-in lists, as its admin interface shows them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace e2e {

// The listed agent of that machine name; null when none is listed or the
// admin command failed.
inline nlohmann::json AgentNamed(const Standin& s, const std::string& machine) {
  ProcessResult r = s.Admin({"agents"});
  if (r.exitStatus != 0) return nullptr;
  for (const auto& a : nlohmann::json::parse(r.out)) {
    if (a.value("machine", "") == machine) return a;
  }
  return nullptr;
}

}  // namespace e2e
