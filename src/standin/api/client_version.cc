/*
 * Splits both versions at the dots into lists of numbers and compares those lists from the left,
 * so "0.9" is older than "0.10".
 */
#include "standin/api/client_version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <vector>

namespace standin {
namespace {

uint64_t PartValue(const std::string& p) {
  uint64_t n = 0;
  // Digits followed by other text ("1a") and numbers beyond 64 bits count as 0.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  return ec == std::errc() && end == p.data() + p.size() ? n : 0;
}

}  // namespace

bool VersionOlder(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<uint64_t> out;
    std::istringstream in(v);
    for (std::string p; std::getline(in, p, '.');) out.push_back(PartValue(p));
    return out;
  };
  std::vector<uint64_t> pa = parts(a), pb = parts(b);
  size_t n = std::max(pa.size(), pb.size());
  // Padding makes "1.0.0" and "1" equal.
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa < pb;
}

}  // namespace standin
