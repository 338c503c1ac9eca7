// The numbers of a posted result document, read once when it is stored.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/api/server_list_entry.h"
#include "standin/store/store.h"

namespace standin {

// A document may hold anything: a member of the wrong type or a number out
// of range gives no figure rather than a wrong one.
ResultFigures ReadResultFigures(const nlohmann::json& document);

// The test server the test used: the first the client ranked, when it is
// one of ours.
std::optional<int64_t> UsedServer(const nlohmann::json& document,
                                  const std::vector<TestServerSpec>& servers);

}  // namespace standin
