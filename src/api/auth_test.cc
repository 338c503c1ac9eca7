/*
 * Checks the three helpers behind APIauth that need neither a network nor a runtime: the choice of
 * credentials, the URL and the reading of the reply. The choice and the reply are tested from
 * tables, whose rows are independent, so a new case is one more row. The failure messages print
 * the row's input, since the line number is the same for all rows.
 */
#include "api/auth.h"

#include <gtest/gtest.h>

#include "core/runtime.h"

namespace ploz {
namespace {

TEST(AuthTest, CredentialChoiceAndWhatIsShown) {
  struct Case {
    const char* user;
    const char* password;
    // The user's own API key; the default key is passed separately in the loop.
    const char* key;
    const char* body;
    const char* announce;
  };
  const Case cases[] = {
      // Both login fields win over an API key; the password is never shown.
      {"joe", "s3cret", "k1", "uname=joe&upassword=s3cret", "Authenticating with Username = joe"},
      // Half a login is ignored.
      {"joe", "", "", "apikey=90817263", ""},
      {"", "s3cret", "", "apikey=90817263", ""},
      {"joe", "", "k1", "apikey=k1", "Authenticating with API key = ****"},
      {"", "", "", "apikey=90817263", ""},
      // Form encoding keeps every value inside its own member.
      {"a b&c", "p=1+2", "", "uname=a+b%26c&upassword=p%3D1%2B2",
       "Authenticating with Username = a b&c"},
      {"", "", "k&uname=x", "apikey=k%26uname%3Dx", "Authenticating with API key = ****"},
  };
  for (const Case& c : cases) {
    UserFlags f;
    f.WebUsername = c.user;
    f.WebPassword = c.password;
    f.APIkey = c.key;
    // The default differs from every key in the table, so the body shows which of the two was
    // chosen.
    AuthCredentials got = ChooseCredentials(f, "90817263");
    EXPECT_EQ(got.body, c.body) << c.user << "/" << c.password << "/" << c.key;
    EXPECT_EQ(got.announce, c.announce) << c.user << "/" << c.password << "/" << c.key;
  }
}

TEST(AuthTest, UrlCarriesPlatformAndVersion) {
  EXPECT_EQ(AuthURL("https://127.0.0.1:9/speedtest/1.0", "10", "0.1"),
            "https://127.0.0.1:9/speedtest/1.0/auth?plat=10&v=0.1");
  // The space and the "&" show that a version cannot add a parameter of its own to the query.
  EXPECT_EQ(AuthURL("https://h/speedtest/1.0", "3", "1.0 beta&x"),
            "https://h/speedtest/1.0/auth?plat=3&v=1.0+beta%26x");
}

TEST(AuthTest, ReplyReading) {
  struct Case {
    const char* body;
    // False only where an error is expected. A literal null counts as readable and gives neither
    // member, while an empty body, an array, a bare string or trailing text is refused.
    bool parses;
    std::optional<std::string> key;
    std::optional<std::string> errormsg;
  };
  const Case cases[] = {
      {R"({"key":"abc","other":1})", true, "abc", std::nullopt},
      {R"({"key":5})", true, std::nullopt, std::nullopt},
      {R"({"key":"abc","errormsg":"ignored"})", true, "abc", "ignored"},
      {R"({"errormsg":"Account locked"})", true, std::nullopt, "Account locked"},
      {R"({"errormsg":7})", true, std::nullopt, std::nullopt},
      {"null", true, std::nullopt, std::nullopt},
      {"not json", false, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt},
      {R"(["key","abc"])", false, std::nullopt, std::nullopt},
      {R"("abc")", false, std::nullopt, std::nullopt},
      {R"({"key":"abc"} trailing)", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ErrorOr<AuthReply> got = ParseAuthReply(c.body);
    EXPECT_EQ(got.ok(), c.parses) << c.body;
    if (!got.ok()) {
      EXPECT_FALSE(got.error().message().empty());
      // A failed parse holds no value to compare, so the member checks are skipped.
      continue;
    }
    EXPECT_EQ(got.value().key, c.key) << c.body;
    EXPECT_EQ(got.value().errormsg, c.errormsg) << c.body;
  }
}

}  // namespace
}  // namespace ploz
