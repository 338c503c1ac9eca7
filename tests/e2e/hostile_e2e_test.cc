// The real binary against a stand-in that behaves like a broken or hostile
// service: redirects elsewhere, endless and compressed bodies, deep nesting,
// escape bytes in its texts, addresses with ports and paths, stalls. Each
// run must end with a clear error in bounded time, and no secret may show.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kShort = {"-downloadtime", "1", "-uploadtime", "1"};

std::vector<std::string> Args(std::vector<std::string> a) {
  a.insert(a.end(), kShort.begin(), kShort.end());
  return a;
}

// Short limits so a stalled service is given up in seconds.
const std::vector<std::string> kShortLimits = {"PLOZ_CONNECT_TIMEOUT=2", "PLOZ_STALL_TIMEOUT=2"};

std::string RequestLog(const e2e::Standin& s) {
  return e2e::ReadFile(s.stateDir() + "/state/requests.log");
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A terminal escape: ESC itself, or the C1 CSI / OSC in UTF-8 or as lone bytes.
bool HasTerminalEscape(const std::string& text) {
  return text.find('\x1b') != std::string::npos || text.find("\xc2\x9b") != std::string::npos ||
         text.find("\xc2\x9d") != std::string::npos || text.find('\x07') != std::string::npos;
}

struct Case {
  std::string name;
  std::vector<std::string> standinArgs;
  std::vector<std::string> clientArgs;
  int exitStatus;
  std::string lastLine;  // what the run ends with on standard output ("" : not checked)
};

std::string LastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  size_t nl = s.find_last_of('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

const char kAuthUnexpected[] =
    "Fatal Error : Unable to authenticate client; unexpected response returned by the API.";
const char kAuthUnreadable[] =
    "Fatal Error : Unable to authenticate client; unexpected Content Type of the response from "
    "the API.";
const char kServersUnexpected[] =
    "Fatal Error : Unable to retrieve list of servers; unexpected response returned by the API.";
const char kNoServers[] = "Error - No servers returned by the API.";

// Every case runs with -d and -l, so the trace and the test log are on
// screen too, and checks that the run ends, how, and that no escape byte of
// the service reaches the terminal.
TEST(HostileE2E, EachMisbehaviourEndsCleanly) {
  const std::vector<Case> cases = {
      {"auth redirect to another origin",
       {"--fail", "auth_redirect=other"},
       {},
       1,
       kAuthUnexpected},
      {"auth redirect to plain http", {"--fail", "auth_redirect=http"}, {}, 1, kAuthUnexpected},
      {"auth redirect to ftp", {"--fail", "auth_redirect=ftp"}, {}, 1, kAuthUnexpected},
      {"server list redirect to plain http",
       {"--fail", "servers_redirect=http"},
       {},
       1,
       kServersUnexpected},
      {"endless auth reply", {"--fail", "auth_huge=endless"}, {}, 1, kAuthUnreadable},
      {"auth gzip bomb", {"--fail", "auth_huge=gzip"}, {}, 1, kAuthUnreadable},
      {"server list gzip bomb", {"--fail", "servers_huge=gzip"}, {}, 3, kNoServers},
      {"server list nested 70000 deep", {"--fail", "servers_nesting=70000"}, {}, 3, kNoServers},
      {"addresses with port and path",
       {"--fail", "servers_address_suffix=:1/steal?"},
       {},
       3,
       kNoServers},
      {"errormsg with escapes",
       {"--fail", "auth_body={\"errormsg\":\"\\u001b]0;owned\\u0007\\u009b31mlocked\"}"},
       {},
       1,
       "API Response : \\x1b]0;owned\\x07\\xc2\\x9b31mlocked"},
      {"auth stalls", {"--fail", "auth_stall=10"}, {}, 1, ""},
      {"server list stalls", {"--fail", "servers_stall=10"}, {}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Standin s(c.standinArgs);
    std::vector<std::string> args = {"-d", "-l", "--download-only"};
    args.insert(args.end(), c.clientArgs.begin(), c.clientArgs.end());
    e2e::ProcessResult r = e2e::RunPlozcli(s, Args(args), kShortLimits, std::chrono::seconds(90));
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    if (!c.lastLine.empty()) {
      EXPECT_EQ(LastLine(r.out), c.lastLine) << r.out;
    }
    EXPECT_FALSE(HasTerminalEscape(r.out + r.err)) << r.out << r.err;
    const std::string log = RequestLog(s);
    // No redirect carried a request on: not to the plain-HTTP test server,
    // not to the API under another host name (a second auth request).
    EXPECT_EQ(Occurrences(log, " POST /speedtest/"), Occurrences(log, " api POST /speedtest/"))
        << log;
    // (A stalled or endless reply is logged only once it ends, if at all.)
    EXPECT_LE(Occurrences(log, "POST /speedtest/1.0/auth"), 1u) << log;
  }
}

// The result carries the results key: a redirect of its post to plain HTTP
// is not followed; the run ends normally without a results address.
TEST(HostileE2E, ResultsPostIsNotRedirectedElsewhere) {
  e2e::Standin s({"--fail", "results_redirect=http"});
  e2e::ProcessResult r = e2e::RunPlozcli(s, Args({}), kShortLimits);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(LastLine(r.out).find("Download : "), 0u) << r.out;  // the address line is empty
  const std::string log = RequestLog(s);
  EXPECT_EQ(Occurrences(log, " api POST /speedtest/post"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "POST /speedtest/post"), 1u) << log;
}

TEST(HostileE2E, StallsAreReportedAsTimeouts) {
  e2e::Standin s({"--fail", "auth_stall=10"});
  e2e::ProcessResult r = e2e::RunPlozcli(s, Args({}), kShortLimits, std::chrono::seconds(60));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1);
  const std::string last = LastLine(r.out);
  EXPECT_TRUE(last.starts_with("Fatal Error : POST " + s.setting("PLOZ_API_URL") + "/auth?"))
      << r.out;
  EXPECT_TRUE(last.ends_with(": Timeout was reached")) << r.out;
}

TEST(HostileE2E, EscapeBytesInLocationsAndResultsAddressAreShownEscaped) {
  e2e::Standin s({"--fail", "texts_escape=1"});
  e2e::ProcessResult r = e2e::RunPlozcli(s, Args({"-d", "-l"}), kShortLimits);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_FALSE(HasTerminalEscape(r.out + r.err)) << r.out;
  EXPECT_NE(r.out.find("\\x1b]0;owned\\x07"), std::string::npos) << r.out;
  // The results page address, last line, shown escaped.
  EXPECT_TRUE(LastLine(r.out).ends_with("\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b31m")) << r.out;
}

// A known password, API key and results key go through the hostile runs;
// none of them may appear on screen, in the trace or in any file written.
// One case per misbehaving stand-in, so that CTest can run them side by side.
const std::string kPassword = "Pw-7g2Kq9xZ", kApiKey = "AK-5m8Rt3vW", kResultsKey = "RK-2c6Hn4pY";

std::vector<std::vector<std::string>> SecretsStandins() {
  const std::string serversBody = R"({"key":")" + kResultsKey +
                                  R"(","servers":["https://127.0.0.2"],"locations":["A"],)"
                                  R"("server_rids":["1001"]})";
  return {
      {"--fail", "servers_body=" + serversBody},
      {"--fail", "servers_body=" + serversBody, "--fail", "results_redirect=http"},
      {"--fail", "servers_body=" + serversBody, "--fail", "results_huge=endless"},
      {"--fail", "auth_redirect=other"},
      {"--fail", "auth_huge=gzip"},
      {"--fail", "servers_nesting=70000"},
      {"--fail", "servers_body={\"key\":\"" + kResultsKey + "\",\"servers\":[\"oops"},
      {"--fail", "auth_body={\"key\":\"" + kResultsKey + "\""},
  };
}

class SecretsNeverShow : public ::testing::TestWithParam<int> {};

TEST_P(SecretsNeverShow, OnScreenInTheTraceOrInAnyFile) {
  e2e::TempDir work;
  const std::string authfile = work.path() + "/creds.json";
  std::ofstream(authfile) << R"({"uname":"ann","upassword":")" << kPassword << "\"}";
  std::vector<std::string> sargs = SecretsStandins().at(static_cast<size_t>(GetParam()));
  sargs.insert(sargs.end(), {"--user", "ann:" + kPassword, "--api-key", kApiKey});
  e2e::Standin s(sargs);
  const std::vector<std::vector<std::string>> outputs = {{}, {"-o", "json"}, {"-o", "csv"}};
  for (const auto& out : outputs) {
    SCOPED_TRACE(out.empty() ? "screen" : out[1]);
    e2e::TempDir cwd;
    std::vector<std::string> args = {"-d", "-l", "-authfile", authfile, "-apikey", kApiKey};
    args.insert(args.end(), out.begin(), out.end());
    e2e::ProcessResult r =
        e2e::RunPlozcli(s, Args(args), kShortLimits, std::chrono::seconds(120), cwd.path());
    ASSERT_FALSE(r.timedOut) << r.out;
    std::string written = r.out + r.err;
    for (const auto& f : fs::recursive_directory_iterator(cwd.path())) {
      if (f.is_regular_file()) written += e2e::ReadFile(f.path().string());
    }
    for (const std::string& secret : {kPassword, kApiKey, kResultsKey}) {
      EXPECT_EQ(written.find(secret), std::string::npos) << secret << "\n" << written;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HostileE2E, SecretsNeverShow,
                         ::testing::Range(0, static_cast<int>(SecretsStandins().size())));

}  // namespace
