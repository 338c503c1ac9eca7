// What every page of the stand-in starts with: its head and the style the
// pages share. A page loads nothing else: no script, no outside resource.
#pragma once

#include <string>
#include <string_view>

namespace standin {

// The document up to the open body: title is escaped text, style the
// page's own rules after the shared ones.
std::string PageStart(std::string_view title, std::string_view style);

}  // namespace standin
