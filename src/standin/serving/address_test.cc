#include "standin/serving/address.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(AddressTest, UrlHostBracketsOnlyIpv6) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {{"198.18.0.1", "198.18.0.1"}, {"::1", "[::1]"}, {"2001:db8::1", "[2001:db8::1]"}};
  for (const Case& c : cases) EXPECT_EQ(UrlHost(c.address), c.host);
}

// A name that reaches a certificate's extension text or a URL: nothing but
// labels, so no comma, blank or colon can add a name or a port of its own.
TEST(AddressTest, DnsNames) {
  struct Case {
    std::string text;
    bool name;
  } cases[] = {
      {"standin.example.net", true},
      {"a", true},
      {"lab-1.example", true},
      {"Host9.Example", true},
      {"1host.example", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      // 253 bytes in all is the most a name may have.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},
      {"", false},
      {"198.18.0.1", false},
      {"2001:db8::1", false},
      {"-lab.example", false},
      {"lab-.example", false},
      {"lab..example", false},
      {".example", false},
      {"example.", false},
      {"lab_1.example", false},
      {"a.example,DNS:evil.example", false},
      {"a.example:443", false},
      {"a example", false},
      {"*.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDnsName(c.text), c.name) << c.text;
}

TEST(AddressTest, Wildcards) {
  for (const char* a : {"0.0.0.0", "::", "0::0"}) EXPECT_TRUE(IsWildcardAddress(a)) << a;
  for (const char* a : {"127.0.0.1", "::1", "0.0.0.1", "::ffff:0.0.0.0", "localhost", ""}) {
    EXPECT_FALSE(IsWildcardAddress(a)) << a;
  }
}

}  // namespace
}  // namespace standin
