// The HTML page of one stored result.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "standin/store.h"

namespace standin {

std::string HtmlEscape(std::string_view text);

// Speeds, idle latency, the latency-under-load samples by phase, the
// comment and the test log of the result document, every value escaped.
std::string RenderResultsPage(const StoredResult& r, const nlohmann::json& document,
                              const std::string& selfUrl);

}  // namespace standin
