/*
 * Table-driven checks of address parsing, bracketing, family detection and resolution. Each table
 * row carries its input and the expected result, and every assertion prints the input so a failing
 * row can be told from the others. The resolution cases use numeric loopback and documentation
 * addresses plus a name under .invalid, so none depends on a real host's records.
 */
#include "platform/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ploz {
namespace {

// The rejected rows each reach a different check: "host:65536" has five digits and fails only on
// range, "host:80x" fails on a character, "[host]:7735" on what the brackets hold, and "a:b:c" on
// having several colons without being IPv6. In "2001:db8::1:80" the trailing 80 is the address's
// last group, not a port.
TEST(IpAddressTest, SplitHostPortReadsEveryAddressForm) {
  struct Case {
    const char* text;
    std::optional<HostPort> want;
  } cases[] = {
      {"127.0.0.1:7735", HostPort{"127.0.0.1", "7735"}},
      {"control.example:7735", HostPort{"control.example", "7735"}},
      {"[2001:db8::1]:7735", HostPort{"2001:db8::1", "7735"}},
      {"[::1]:8080", HostPort{"::1", "8080"}},
      {"[::1]", HostPort{"::1", ""}},
      // Without brackets every colon belongs to the address: no port.
      {"2001:db8::1", HostPort{"2001:db8::1", ""}},
      {"2001:db8::1:80", HostPort{"2001:db8::1:80", ""}},
      {"::ffff:198.18.0.1", HostPort{"::ffff:198.18.0.1", ""}},
      {"198.18.0.1", HostPort{"198.18.0.1", ""}},
      {"host", HostPort{"host", ""}},
      {"", std::nullopt},
      {":7735", std::nullopt},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:80x", std::nullopt},
      {"host:+80", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"[2001:db8::1]:", std::nullopt},
      {"[2001:db8::1]7735", std::nullopt},
      {"[2001:db8::1]:7735:1", std::nullopt},
      {"[]:7735", std::nullopt},
      {"[host]:7735", std::nullopt},
      {"[198.18.0.1]:7735", std::nullopt},
      {"a:b:c", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> got = SplitHostPort(c.text);
    // Presence is asserted first because the lines below dereference both optionals; once they
    // agree, an empty got means an empty want.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.text;
    EXPECT_EQ(got->port, c.want->port) << c.text;
  }
}

// Takes each address through a round trip: bare to joined with a port, then back to the bare host.
// An IPv6 literal gains brackets on the way out and loses them on the way back, while IPv4
// addresses and names pass through unchanged.
TEST(IpAddressTest, HostsAreBracketedOnlyWhenTheyAreIPv6Literals) {
  struct Case {
    const char* address;
    const char* urlHost;
    const char* joined;  // with port 8080
    const char* hostOf;  // of the joined form
  } cases[] = {
      {"198.18.0.1", "198.18.0.1", "198.18.0.1:8080", "198.18.0.1"},
      {"2001:db8::1", "[2001:db8::1]", "[2001:db8::1]:8080", "2001:db8::1"},
      {"::1", "[::1]", "[::1]:8080", "::1"},
      {"::ffff:198.18.0.1", "[::ffff:198.18.0.1]", "[::ffff:198.18.0.1]:8080", "::ffff:198.18.0.1"},
      {"speed.example", "speed.example", "speed.example:8080", "speed.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlHost(c.address), c.urlHost) << c.address;
    EXPECT_EQ(JoinHostPort(c.address, 8080), c.joined) << c.address;
    EXPECT_EQ(HostOf(c.joined), c.hostOf) << c.address;
    // A bare address is its own host, including an IPv6 one whose colons could be mistaken for a
    // port separator.
    EXPECT_EQ(HostOf(c.address), c.address) << c.address;
  }
  // Already an authority: left as it is, never bracketed twice.
  for (const char* authority : {"[::1]:8080", "[2001:db8::1]", "198.18.0.1:80", "host:80"}) {
    // These are not literals to inet_pton, because of the brackets or the port, and so UrlHost
    // takes its plain path.
    EXPECT_EQ(UrlHost(authority), authority);
  }
}

TEST(IpAddressTest, LiteralFamilies) {
  struct Case {
    const char* text;
    AddressFamily want;
  } cases[] = {
      {"198.18.0.1", AddressFamily::kIPv4},        {"2001:db8::1", AddressFamily::kIPv6},
      {"::ffff:198.18.0.1", AddressFamily::kIPv6}, {"::", AddressFamily::kIPv6},
      {"speed.example", AddressFamily::kAny},      {"[2001:db8::1]", AddressFamily::kAny},
      {"198.18.0.1:80", AddressFamily::kAny},      {"", AddressFamily::kAny},
  };
  for (const Case& c : cases) EXPECT_EQ(FamilyOfLiteral(c.text), c.want) << c.text;
}

TEST(IpAddressTest, ResolutionKeepsToTheFamily) {
  struct Case {
    const char* host;
    AddressFamily family;
    const char* want;  // nullptr: no address in that family
  } cases[] = {
      {"127.0.0.1", AddressFamily::kAny, "127.0.0.1"},
      {"127.0.0.1", AddressFamily::kIPv4, "127.0.0.1"},
      {"127.0.0.1", AddressFamily::kIPv6, nullptr},
      {"::1", AddressFamily::kAny, "::1"},
      {"::1", AddressFamily::kIPv6, "::1"},
      {"::1", AddressFamily::kIPv4, nullptr},
      {"2001:DB8:0::1", AddressFamily::kIPv6, "2001:db8::1"},
      {"no-such-host.invalid", AddressFamily::kAny, nullptr},
  };
  for (const Case& c : cases) {
    ErrorOr<std::string> got = ResolveAddress(c.host, c.family);
    // A null want expects failure, and the message must still name the host that was looked up.
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.host << " resolved to " << got.value();
      EXPECT_NE(got.error().message().find(std::string("lookup ") + c.host), std::string::npos)
          << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.want) << c.host;
    }
  }
}

}  // namespace
}  // namespace ploz
