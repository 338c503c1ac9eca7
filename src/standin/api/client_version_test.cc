/*
 * Runs the version order over a table of pairs, among them equal versions of different length, an
 * empty text and a part that is not a number.
 */
#include "standin/api/client_version.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(ClientVersionTest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"0.1", "0.2", true}, {"0.2", "0.1", false}, {"0.1", "0.1", false}, {"0.9", "0.10", true},
      {"1", "1.0.1", true}, {"1.0.0", "1", false}, {"", "0.1", true},     {"x", "0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionOlder(c.a, c.b), c.older) << c.a << " " << c.b;
}

}  // namespace
}  // namespace standin
