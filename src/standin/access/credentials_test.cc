#include "standin/access/credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace standin {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Both kinds of key live a fixed time from their issue: a key is good just
// before its life ends and gone at its end, and a key issued later outlives
// an earlier one's end. Dropping keys in issue order must not take the
// later one along, nor trip over a key a lookup already dropped.
TEST(CredentialsTest, KeysLiveTheirLifeAndNoLonger) {
  struct Case {
    const char* kind;
    Credentials::Clock::duration life;
    std::function<std::string(Credentials&)> issue;
    std::function<bool(Credentials&, const std::string&)> live;
  };
  const seconds ttl(90);
  const Case cases[] = {
      {"temporary", ttl,
       [](Credentials& c) {
         return c.IssueTempKey("1.0", {"ann", "", 0});
       },
       [](Credentials& c, const std::string& k) { return c.TempKeyOwner(k).has_value(); }},
      {"results", Credentials::kResultsKeyLife,
       [](Credentials& c) {
         return c.IssueResultsKey({"ann", "lab-1", 7});
       },
       [](Credentials& c, const std::string& k) { return c.IsResultsKey(k); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind);
    Credentials::Clock::time_point now{hours(1000)};
    Credentials creds({"apikey"}, ttl, [&now] { return now; });
    const std::string first = tc.issue(creds);
    now += tc.life / 2;
    const std::string second = tc.issue(creds);
    EXPECT_NE(first, second);
    now += tc.life / 2 - seconds(1);
    EXPECT_TRUE(tc.live(creds, first));
    now += seconds(1);
    EXPECT_FALSE(tc.live(creds, first));
    EXPECT_TRUE(tc.live(creds, second));
    // Issuing drops the expired keys in order; the lookup above already
    // dropped the first one.
    const std::string third = tc.issue(creds);
    EXPECT_TRUE(tc.live(creds, second));
    now += tc.life / 2;
    EXPECT_FALSE(tc.live(creds, second));
    EXPECT_TRUE(tc.live(creds, third));
    EXPECT_FALSE(tc.live(creds, "not-a-key"));
  }
}

TEST(CredentialsTest, ResultsKeyCarriesItsOwner) {
  Credentials creds({}, seconds(60));
  const std::string key = creds.IssueResultsKey({"ann", "lab-1", 7});
  std::optional<KeyOwner> owner = creds.ResultsKeyOwner(key);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->account, "ann");
  EXPECT_EQ(owner->machine, "lab-1");
  EXPECT_EQ(owner->test, 7u);
  EXPECT_FALSE(creds.ResultsKeyOwner(key + "0").has_value());
}

}  // namespace
}  // namespace standin
