/*
 * Draws tags from one runtime, first alone and then from four threads at once, and checks that the
 * counter at their end skips and repeats nothing.
 */
#include "api/request_tag.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/runtime.h"

namespace ploz {
namespace {

// Tags carry Postkey, the time and a counter that concurrent callers never share.
TEST(RequestTagTest, CounterIsSharedAndUnique) {
  PlozAppRuntime& R = NewRuntime();
  R.Postkey = "";
  std::string first = AddAdditionalQueryStrings(R);
  ASSERT_EQ(first.front(), '-');
  // Searches from the end because the seconds in front are set off by a '-' as well.
  auto counterOf = [](const std::string& tag) {
    return std::stoll(tag.substr(tag.rfind('-') + 1));
  };
  long long base = counterOf(first);

  R.Postkey = "pk";
  // Each thread fills its own vector, so the test needs no lock.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g, &R] {
      for (int i = 0; i < 250; ++i) g.push_back(AddAdditionalQueryStrings(R));
    });
  }
  for (auto& t : threads) t.join();
  std::set<long long> counters;
  for (auto& g : got) {
    for (auto& tag : g) {
      EXPECT_EQ(tag.rfind("pk-", 0), 0u) << tag;
      counters.insert(counterOf(tag));
    }
  }
  // The set drops duplicates, so 1000 entries from 4 times 250 calls means no counter came twice.
  EXPECT_EQ(counters.size(), 1000u);
  EXPECT_EQ(*counters.begin(), base + 1);
  EXPECT_EQ(*counters.rbegin(), base + 1000);
}

}  // namespace
}  // namespace ploz
