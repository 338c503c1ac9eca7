/*
 * Checks ParseOptions from the outside: the tests pass argument lists and compare either the
 * resulting Options or the exact error text. Refusals are kept in tables, one row per command
 * line, and each row gets a fresh Options. ServiceHost is checked on the parsed results, and Usage
 * for its mention of --listen. Since messages are compared in full, a reworded error in the parser
 * needs the same change here.
 */
#include "standin/service/options.h"

#include <optional>

#include <gtest/gtest.h>

namespace standin {
namespace {

// Goes through accepted command lines, mixing "--flag value" with "--flag=value". One Options is
// used for all the calls, which works because a successful parse replaces the whole struct and
// nothing carries over from the call before.
TEST(OptionsTest, DefaultsAndValues) {
  Options o;
  ASSERT_EQ(ParseOptions({"--state-dir", "/tmp/x", "--fail", "upload_status=503", "--fail",
                          "upload_reply=ok 1 bytes uploaded.", "--probe-delay", "127.0.0.3=250",
                          "--user", "ann:pa:ss", "--api-port=8443", "--pace-download", "1000000"},
                         &o),
            std::nullopt);
  EXPECT_EQ(o.stateDir, "/tmp/x");
  EXPECT_EQ(o.apiPort, 8443);
  // Neither port was given, so these two show that setting --api-port leaves its neighbours at
  // their defaults.
  EXPECT_EQ(o.testPort, 80);
  EXPECT_EQ(o.controlPort, 7735);
  EXPECT_EQ(o.fail.at("upload_status"), "503");
  // Only the first '=' separates name and value, and the blanks in the text survive.
  EXPECT_EQ(o.fail.at("upload_reply"), "ok 1 bytes uploaded.");
  EXPECT_EQ(o.probeDelayMs.at("127.0.0.3"), 250);
  EXPECT_EQ(o.paceDownloadBps, 1000000u);
  // Only the accounts given: the built-in one is the service's to add.
  ASSERT_EQ(o.users.size(), 1u);
  EXPECT_EQ(o.users[0].name, "ann");
  // The split is at the first colon, so the second one belongs to the password.
  EXPECT_EQ(o.users[0].password, "pa:ss");
  EXPECT_EQ(o.apiKeys, std::vector<std::string>{"90817263"});
  // No --server was given, so the three default servers are in place.
  ASSERT_EQ(o.servers.size(), 3u);
  EXPECT_EQ(o.servers[1].id, 1002);
  EXPECT_EQ(o.servers[1].location, "Stand-in B");
  EXPECT_EQ(o.servers[1].addresses, (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));

  ASSERT_EQ(ParseOptions({"--state-dir", "d", "--server", "7;Lab;127.0.0.9 198.18.0.1"}, &o),
            std::nullopt);
  // A single --server replaces all three defaults instead of being added to them.
  ASSERT_EQ(o.servers.size(), 1u);
  EXPECT_EQ(o.servers[0].addresses, (std::vector<std::string>{"127.0.0.9", "198.18.0.1"}));

  // Any unicast address of either family, loopback or not.
  ASSERT_EQ(ParseOptions({"--state-dir", "d", "--server", "7;Lab;198.18.0.1 2001:db8::1",
                          "--server", "8;Six;::1"},
                         &o),
            std::nullopt);
  // Repeated --server flags add up, in the order given.
  ASSERT_EQ(o.servers.size(), 2u);
  EXPECT_EQ(o.servers[0].addresses, (std::vector<std::string>{"198.18.0.1", "2001:db8::1"}));
  EXPECT_EQ(o.servers[1].addresses, (std::vector<std::string>{"::1"}));

  // The control server's switches: a login reply with blanks, never ping.
  ASSERT_EQ(ParseOptions({"--state-dir", "d", "--ping-period", "0", "--fail",
                          "control_login_reply=o k", "--fail", "control_ping_first=1"},
                         &o),
            std::nullopt);
  // 0 is a permitted ping period, whereas the table of errors below shows it refused for
  // --key-ttl.
  EXPECT_EQ(o.pingPeriodSeconds, 0);
  EXPECT_EQ(o.fail.at("control_login_reply"), "o k");
  EXPECT_EQ(o.fail.at("control_ping_first"), "1");
}

TEST(OptionsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    // The whole message, not a part of it.
    std::string error;
  } cases[] = {
      {{}, "--state-dir is required"},
      {{"--state-dir"}, "option --state-dir needs a value"},
      {{"--state-dir", "d", "--bogus"}, "unknown option --bogus"},
      {{"--state-dir", "d", "--test-port", "70000"}, "bad port for --test-port: 70000"},
      {{"--state-dir", "d", "--fail", "nope=1"}, "unknown failure switch nope"},
      {{"--state-dir", "d", "--fail", "auth_status"}, "--fail needs NAME=VALUE: auth_status"},
      {{"--state-dir", "d", "--fail", "auth_status=abc"}, "bad status for auth_status: abc"},
      {{"--state-dir", "d", "--fail", "upload_status=99"}, "bad status for upload_status: 99"},
      {{"--state-dir", "d", "--pace-upload", "0"}, "bad rate for --pace-upload: 0"},
      {{"--state-dir", "d", "--probe-delay", "127.0.0.2"},
       "--probe-delay needs ADDR=MS: 127.0.0.2"},
      {{"--state-dir", "d", "--probe-delay", "10.0.0.1=5"},
       "--probe-delay address is not in 127.0.0.0/8: 10.0.0.1"},
      {{"--state-dir", "d", "--server", "1;X;localhost"},
       "test-server address is not a unicast IP address: localhost"},
      {{"--state-dir", "d", "--server", "1;X;0.0.0.0"},
       "test-server address is not a unicast IP address: 0.0.0.0"},
      {{"--state-dir", "d", "--server", "1;X;::"},
       "test-server address is not a unicast IP address: ::"},
      {{"--state-dir", "d", "--server", "1;X;198.18.0.1 224.0.0.1"},
       "test-server address is not a unicast IP address: 224.0.0.1"},
      {{"--state-dir", "d", "--server", "1;X;255.255.255.255"},
       "test-server address is not a unicast IP address: 255.255.255.255"},
      {{"--state-dir", "d", "--server", "1;X;ff02::1"},
       "test-server address is not a unicast IP address: ff02::1"},
      {{"--state-dir", "d", "--server", "1;X;::ffff:127.0.0.1"},
       "test-server address is not a unicast IP address: ::ffff:127.0.0.1"},
      {{"--state-dir", "d", "--server", "1;X;[::1]"},
       "test-server address is not a unicast IP address: [::1]"},
      {{"--state-dir", "d", "--server", "1;X"}, "--server needs 'ID;LOCATION;ADDR...'"},
      {{"--state-dir", "d", "--user", "nopassword"}, "--user needs NAME:PASSWORD"},
      {{"--state-dir", "d", "--key-ttl", "0"}, "bad number of seconds for --key-ttl: 0"},
      {{"--state-dir", "d", "--ping-period", "-1"}, "bad number of seconds for --ping-period: -1"},
      {{"--state-dir", "d", "--fail", "control_nonsense=1"},
       "unknown failure switch control_nonsense"},
      {{"--state-dir", "d", "--cert", "c.pem"}, "--cert and --key go together"},
      {{"--state-dir", "d", "--key", "k.pem"}, "--cert and --key go together"},
      {{"--state-dir", "d", "--users-file="}, "--users-file needs a file"},
      {{"--state-dir", "d", "--agent-network", "198.18.0.1/24"},
       "--agent-network needs CIDR or USER=CIDR (host bits clear): 198.18.0.1/24"},
      {{"--state-dir", "d", "--agent-network", "=198.18.0.0/24"},
       "--agent-network needs CIDR or USER=CIDR (host bits clear): =198.18.0.0/24"},
      {{"--state-dir", "d", "--agent-network", "lab=lab"},
       "--agent-network needs CIDR or USER=CIDR (host bits clear): lab=lab"},
      {{"--state-dir", "d", "--agent-network"}, "option --agent-network needs a value"},
  };
  for (const auto& c : cases) {
    Options o;
    std::optional<ploz::Error> e = ParseOptions(c.args, &o);
    // Stops the test if a command line is wrongly accepted, because the next line reads the error
    // and there would be none. The expected message is printed to tell which row it was.
    ASSERT_TRUE(e.has_value()) << c.error;
    EXPECT_EQ(e->message(), c.error);
  }
}

// Networks for every account and for one, either family, repeatable.
TEST(OptionsTest, AgentNetworks) {
  // The four flags alternate between the common list and the account lab, in both ways of writing
  // a flag. In "--agent-network=lab=2001:db8::/32" the first '=' ends the flag and the second ends
  // the account name.
  Options o;
  ASSERT_EQ(ParseOptions({"--state-dir", "d", "--agent-network", "198.18.0.0/15",
                          "--agent-network=lab=2001:db8::/32", "--agent-network", "lab=198.18.9.1",
                          "--agent-network", "2001:db8:1::/48"},
                         &o),
            std::nullopt);
  // The values without an account name, in the order given, although one for lab stood between
  // them.
  ASSERT_EQ(o.agentNetworks.everyAccount.size(), 2u);
  EXPECT_EQ(o.agentNetworks.everyAccount[0].text, "198.18.0.0/15");
  EXPECT_EQ(o.agentNetworks.everyAccount[1].text, "2001:db8:1::/48");
  // Both networks for lab share one entry, because the list is created on first use and then
  // extended.
  ASSERT_EQ(o.agentNetworks.byAccount.size(), 1u);
  ASSERT_EQ(o.agentNetworks.byAccount.at("lab").size(), 2u);
  EXPECT_EQ(o.agentNetworks.byAccount.at("lab")[0].text, "2001:db8::/32");
  EXPECT_EQ(o.agentNetworks.byAccount.at("lab")[1].prefix, 32);
}

// The addresses the API, results and control servers bind: unicast literals
// of either family or a family's wildcard, kept in the form that URLs and
// certificates name, and the host that clients are told to reach.
TEST(OptionsTest, ListenAddresses) {
  // The common start of the refusals for a bad address. It ends in three colons: two are the IPv6
  // wildcard and the third belongs to the sentence, followed by the refused value.
  const std::string unicast = "--listen needs one IPv4 or IPv6 unicast address, or 0.0.0.0 or ::: ";
  struct Case {
    // Only the flags under test; the loop puts --state-dir in front, without which the accepted
    // rows would fail as incomplete.
    std::vector<std::string> args;
    std::vector<std::string> listen;  // empty: refused with error
    std::string host;                 // what the client settings name
    // Compared only in rows whose listen list is empty.
    std::string error;
  } cases[] = {
      {{}, {"127.0.0.1"}, "127.0.0.1", ""},
      {{"--listen", "198.18.0.1"}, {"198.18.0.1"}, "198.18.0.1", ""},
      {{"--listen=127.0.0.9"}, {"127.0.0.9"}, "127.0.0.9", ""},
      {{"--listen", "::1"}, {"::1"}, "::1", ""},
      {{"--listen", "2001:DB8:0:0::0001"}, {"2001:db8::1"}, "2001:db8::1", ""},
      // Both families at once; the first names the service.
      {{"--listen", "198.18.0.1", "--listen", "2001:db8::1"},
       {"198.18.0.1", "2001:db8::1"},
       "198.18.0.1",
       ""},
      {{"--listen", "2001:db8::1", "--listen", "198.18.0.1", "--hostname", "svc.example"},
       {"2001:db8::1", "198.18.0.1"},
       "svc.example",
       ""},
      {{"--listen", "0.0.0.0", "--listen", "::", "--hostname", "svc.example"},
       {"0.0.0.0", "::"},
       "svc.example",
       ""},
      // A wildcard names nothing a client can dial; a later literal does.
      {{"--listen", "0.0.0.0", "--listen", "2001:db8::1"},
       {"0.0.0.0", "2001:db8::1"},
       "2001:db8::1",
       ""},
      {{"--listen", "0.0.0.0"},
       {},
       "",
       "--listen 0.0.0.0 names no address clients can reach: give --hostname too"},
      {{"--listen", "0.0.0.0", "--listen", "198.18.0.1"},
       {},
       "",
       "--listen 0.0.0.0 already covers 198.18.0.1"},
      {{"--listen", "::1", "--listen", "::", "--hostname", "h"},
       {},
       "",
       "--listen :: already covers ::1"},
      {{"--listen", "::1", "--listen", "0:0::1"}, {}, "", "--listen ::1 is given twice"},
      {{"--hostname", "198.18.0.1"}, {}, "", "--hostname needs a DNS name: 198.18.0.1"},
      {{"--hostname", "a.example,DNS:b.example"},
       {},
       "",
       "--hostname needs a DNS name: a.example,DNS:b.example"},
      {{"--listen", "255.255.255.255"}, {}, "", unicast + "255.255.255.255"},
      {{"--listen", "224.0.0.1"}, {}, "", unicast + "224.0.0.1"},
      {{"--listen", "ff02::1"}, {}, "", unicast + "ff02::1"},
      {{"--listen", "fe80::1%eth0"}, {}, "", unicast + "fe80::1%eth0"},
      {{"--listen", "[2001:db8::1]"}, {}, "", unicast + "[2001:db8::1]"},
      {{"--listen", "198.18.0.1/24"}, {}, "", unicast + "198.18.0.1/24"},
      {{"--listen", "localhost"}, {}, "", unicast + "localhost"},
      {{"--listen", "198.18.0.1,2001:db8::1"}, {}, "", unicast + "198.18.0.1,2001:db8::1"},
      {{"--listen", ""}, {}, "", unicast},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--state-dir", "d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Joins the flags into one line for the trace, so that a failure in any of the checks below
    // shows the command line it came from.
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    Options o;
    std::optional<ploz::Error> e = ParseOptions(args, &o);
    // An empty list can mark a refusal because an accepted command line has at least one address:
    // the default stays when no --listen is given.
    if (c.listen.empty()) {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->message(), c.error);
    } else {
      // The streamed message is evaluated only when the check fails, which is when there is an
      // error to read.
      ASSERT_EQ(e, std::nullopt) << e->message();
      // Compares the order and the stored spelling: "2001:DB8:0:0::0001" has to come back as
      // "2001:db8::1".
      EXPECT_EQ(o.listenAddresses, c.listen);
      // Shows the order of choice: a hostname first, then the first address that is not a
      // wildcard, even if a wildcard comes before it.
      EXPECT_EQ(ServiceHost(o), c.host);
    }
  }
  // Outside the table because --listen has to be the very last argument, with nothing after it to
  // take as its value.
  Options o;
  EXPECT_EQ(ParseOptions({"--state-dir", "d", "--listen"}, &o)->message(),
            "option --listen needs a value");
  EXPECT_NE(Usage().find("--listen ADDR"), std::string::npos);
}

// A test-server host runs nothing but test servers: what only the central
// service has is refused, and what the test servers need is asked for.
TEST(OptionsTest, TestServersRole) {
  // One server with an address of each family; the blank between them separates addresses, while
  // the semicolons separate the fields.
  const std::string entry = "2;Branch;198.18.0.2 2001:db8::2";
  struct Case {
    // The complete command line here, since --state-dir is itself one of the flags that the
    // test-servers role refuses. The rows for the service role show the reverse: there --state-dir
    // is required and --key-file is refused.
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--role", "test-servers", "--server", entry, "--key-file", "k"}, ""},
      {{"--role", "test-servers", "--server", entry, "--key-file", "k", "--test-port", "8080",
        "--pace-download", "1000000"},
       ""},
      {{"--role", "test-servers", "--key-file", "k"}, "--role test-servers needs --server"},
      {{"--role", "test-servers", "--server", entry}, "--role test-servers needs --key-file"},
      {{"--role", "test-servers", "--server", entry, "--key-file", "k", "--state-dir", "d"},
       "--state-dir has no use with --role test-servers"},
      {{"--role", "test-servers", "--server", entry, "--key-file", "k", "--listen", "198.18.0.2"},
       "--listen has no use with --role test-servers"},
      {{"--role", "test-servers", "--server", entry, "--key-file", "k", "--user", "a:b"},
       "--user has no use with --role test-servers"},
      {{"--role", "test-servers", "--server", entry, "--key-file", "k", "--start-on-login"},
       "--start-on-login has no use with --role test-servers"},
      {{"--role", "test-server", "--server", entry},
       "--role needs service or test-servers: test-server"},
      {{"--role", "service", "--server", entry, "--key-file", "k", "--state-dir", "d"},
       "--key-file is for --role test-servers"},
      {{"--role", "service", "--server", entry}, "--state-dir is required"},
      {{"--state-dir", "d", "--watch-period", "0"}, "bad number of seconds for --watch-period: 0"},
      {{"--state-dir", "d", "--watch-timeout", "x"},
       "bad number of seconds for --watch-timeout: x"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    Options o;
    std::optional<ploz::Error> e = ParseOptions(c.args, &o);
    if (c.error.empty()) {
      ASSERT_EQ(e, std::nullopt) << e->message();
      // Holds for each accepted row because they all ask for the test-servers role. An accepted
      // row for the service role would need its own checks, also for the single server expected
      // below.
      EXPECT_EQ(o.role, Options::Role::kTestServers);
      ASSERT_EQ(o.servers.size(), 1u);
      EXPECT_EQ(o.servers[0].addresses, (std::vector<std::string>{"198.18.0.2", "2001:db8::2"}));
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->message(), c.error);
    }
  }
  Options o;
  // Without --role the service role applies, where the watch flags are allowed; the table above
  // covers their refused values.
  ASSERT_EQ(ParseOptions({"--state-dir", "d", "--watch-period", "2", "--watch-timeout", "5"}, &o),
            std::nullopt);
  EXPECT_EQ(o.watchPeriodSeconds, 2);
  EXPECT_EQ(o.watchTimeoutSeconds, 5);
}

}  // namespace
}  // namespace standin
