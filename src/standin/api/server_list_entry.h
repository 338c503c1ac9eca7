// A test server as the server list names it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// One test server: an id, a location text and one or more IPv4 addresses.
struct TestServerSpec {
  int64_t id = 0;
  std::string location;
  std::vector<std::string> addresses;
};

}  // namespace standin
