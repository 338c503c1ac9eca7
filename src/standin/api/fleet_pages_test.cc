// The fleet and agent pages as a browser gets them from a whole stand-in:
// who may see which agent, what an unknown or foreign one answers, and
// the ways in that lead to the fleet page.
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin/pages/agent_page.h"
#include "standin/pages/agent_view.h"
#include "standin/service/fleet_testing.h"

namespace standin {
namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FleetPagesTest : public ::testing::Test {
 protected:
  // The blank in alice's password gives it two spellings: basic auth takes "wonder land", the form
  // body of a test run "wonder+land".
  FleetPagesTest() : s_({"--user", "alice:wonder land", "--user", "bob:builder"}) {}
  ~FleetPagesTest() override {
    for (int fd : fds_) close(fd);
  }

  // An agent logged in that ran one test the control server started.
  int AgentWithResult(const std::string& account, const std::string& password,
                      const std::string& machine) {
    // The order matters: the machine has to be logged in before the control server can start a
    // test on it, and the test is run once the start has arrived. The socket goes into fds_ right
    // after the login, so it is closed at the end even when a later step returns -1.
    int fd = LoginAgent(s_, account, machine);
    if (fd < 0) return -1;
    fds_.push_back(fd);
    if (s_.service().control().StartTest(machine)) return -1;
    char start[6] = {};
    // MSG_WAITALL asks for all six bytes at once, where a plain recv may return with fewer. A
    // connection that ends early gives a short count and so -1. The bytes are counted, not
    // compared.
    if (recv(fd, start, 6, MSG_WAITALL) != 6) return -1;
    // Both values are pasted into the form body as they are, so the caller passes the password
    // already form-encoded.
    if (RunFleetTest(s_, "uname=" + account + "&upassword=" + password).empty()) return -1;
    return fd;
  }

  httplib::Result Get(const std::string& path, const std::string& user = "",
                      const std::string& pw = "") {
    auto api = s_.Api();
    // With an empty user no credentials are set, which is how the tests ask as a visitor who is
    // not logged in.
    if (!user.empty()) api->set_basic_auth(user, pw);
    return api->Get(path);
  }

  std::string Page(const std::string& path, const std::string& user, const std::string& pw) {
    // ASSERT_ macros need a function returning void, so this uses EXPECT_ and hands back an empty
    // text when no answer came; the searches that follow then fail instead of reading a missing
    // response.
    auto r = Get(path, user, pw);
    EXPECT_TRUE(r) << path;
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << path << " as " << user;
    return r->body;
  }

  Standin s_;
  // Sockets the destructor still has to close. A test that closes one itself must take it out, or
  // the number is closed twice and may by then belong to another descriptor.
  std::vector<int> fds_;
};

TEST_F(FleetPagesTest, EachAccountSeesItsOwnAgentsOnly) {
  ASSERT_EQ(s_.error, "");
  // A name with markup, an ampersand, quotes and blanks has to be escaped in HTML and
  // percent-encoded in links, so one agent tests both.
  const std::string hostile = "<b>lab</b> & \"2\"";
  ASSERT_GE(AgentWithResult("alice", "wonder+land", "lab-1"), 0);
  int gone = AgentWithResult("alice", "wonder+land", hostile);
  ASSERT_GE(gone, 0);
  ASSERT_GE(AgentWithResult("bob", "builder", "bench"), 0);
  close(gone);
  fds_.erase(std::find(fds_.begin(), fds_.end(), gone));
  // The control server tells the ledger once it has seen the close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string fleet;
  // The page is fetched at least once and then until the departure shows. When time runs out the
  // loop just ends, and the check for the same text further down reports the failure with the
  // page.
  do {
    fleet = Page("/speedtest/fleet", "alice", "wonder land");
  } while (fleet.find("left the control server") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);

  // Who asks decides what is there and what is not.
  struct Case {
    // Without valid credentials an existing and an unknown agent both answer 401; with them a
    // foreign and an unknown one both answer 404. The status alone thus never tells an account
    // that somebody else's agent exists.
    std::string path, user, password;
    int status;
  } cases[] = {
      {"/speedtest/fleet", "", "", 401},
      {"/speedtest/fleet", "alice", "builder", 401},
      {"/speedtest/fleet", "carl", "wonder land", 401},
      {"/speedtest/agents/lab-1", "", "", 401},
      {"/speedtest/agents/no-such", "", "", 401},
      {"/speedtest/agents/bench", "alice", "wrong", 401},
      {"/speedtest/fleet", "alice", "wonder land", 200},
      {"/speedtest/agents/lab-1", "alice", "wonder land", 200},
      {AgentPath(hostile), "alice", "wonder land", 200},
      {"/speedtest/agents/bench", "bob", "builder", 200},
      {"/speedtest/agents/bench", "alice", "wonder land", 404},
      {"/speedtest/agents/lab-1", "bob", "builder", 404},
      {"/speedtest/agents/no-such", "alice", "wonder land", 404},
      {"/speedtest/agents/lab-1%0A", "alice", "wonder land", 404},
      {"/speedtest/agents/", "alice", "wonder land", 404},
  };
  std::string foreign, unknown;
  for (const Case& c : cases) {
    auto r = Get(c.path, c.user, c.password);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " as " << c.user;
    if (c.status == 401) {
      // rfind with position 0 can match only at the start, so this is a prefix test; a missing
      // header gives an empty text and fails.
      EXPECT_EQ(r->get_header_value("WWW-Authenticate").rfind("Basic realm=", 0), 0u) << c.path;
    }
    if (c.status == 200) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'none'"),
                std::string::npos);
    }
    // Another account's agent and an unknown one: byte for byte the same.
    if (c.status == 404 && c.path.ends_with("bench")) foreign = r->body;
    // The test on the status keeps out the 401 answer that the same path gives without a login.
    if (c.status == 404 && c.path.ends_with("no-such")) unknown = r->body;
  }
  EXPECT_EQ(foreign, unknown);

  EXPECT_NE(fleet.find(">lab-1</a>"), std::string::npos);
  EXPECT_NE(fleet.find("&lt;b&gt;lab&lt;/b&gt; &amp; &quot;2&quot;"), std::string::npos);
  EXPECT_EQ(fleet.find("<b>"), std::string::npos);
  EXPECT_EQ(fleet.find("bench"), std::string::npos);
  EXPECT_NE(fleet.find("left the control server"), std::string::npos) << fleet;
  // The agent that left still counts among the two; only lab-1 is connected.
  EXPECT_NE(fleet.find("2&nbsp;agents,"), std::string::npos);
  EXPECT_NE(fleet.find("1&nbsp;connected"), std::string::npos);
  // The last result links to its page, which is there.
  std::smatch m;
  // The match refers into fleet, so that text must stay unchanged while m is in use. Group 1 is
  // the path without its quotes.
  ASSERT_TRUE(std::regex_search(fleet, m, std::regex("href=\"(/speedtest/results/[0-9a-f]+)\"")));
  // No user is given: a result page opens without a login, unlike the fleet and agent pages.
  EXPECT_EQ(Get(m[1].str())->status, 200);
  const std::string bobs = Page("/speedtest/fleet", "bob", "builder");
  EXPECT_NE(bobs.find(">bench</a>"), std::string::npos);
  EXPECT_EQ(bobs.find("lab-1"), std::string::npos);
  EXPECT_EQ(bobs.find("&lt;b&gt;lab"), std::string::npos);

  // The agent page of a name that needs encoding, reached by its link.
  const std::string agent = Page(AgentPath(hostile), "alice", "wonder land");
  EXPECT_NE(agent.find("<h1>Agent &lt;b&gt;lab&lt;/b&gt; &amp; &quot;2&quot;</h1>"),
            std::string::npos);
  EXPECT_EQ(agent.find("<b>"), std::string::npos);
  // The name's own ampersand is %26 and its slash %2F, while the "&amp;" before limit is the
  // query's separator, escaped for HTML. The two cannot be confused.
  EXPECT_NE(agent.find("%3Cb%3Elab%3C%2Fb%3E%20%26%20%222%22&amp;limit=1000"), std::string::npos);
}

TEST_F(FleetPagesTest, AnOperatorIsLedToTheFleetPage) {
  ASSERT_EQ(s_.error, "");
  // None of these requests carries a login, so the redirect comes before any question for
  // credentials.
  for (const char* path : {"/", "/speedtest/results/", "/speedtest/results"}) {
    auto r = Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 303) << path;
    EXPECT_EQ(r->get_header_value("Location"), "/speedtest/fleet") << path;
  }
  // Only the bare results paths redirect; an id that is not stored is a plain 404.
  auto r = Get("/speedtest/results/00");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// An agent page reads the newest results only, and says so.
TEST_F(FleetPagesTest, AnAgentPageHoldsTheNewestResults) {
  ASSERT_EQ(s_.error, "");
  // The results are written straight into the running service's database, so no agent logs in and
  // no test runs.
  Store store;
  ASSERT_EQ(store.Open(s_.stateDir() + "/standin.db"), std::nullopt);
  std::vector<std::string> ids;
  // The bound is inclusive, which stores one result more than the page holds: 501 for a page of
  // 500.
  for (int i = 0; i <= kAgentPageResults; ++i) {
    StoredResult r;
    r.account = "alice";
    r.machine = "lab-1";
    r.document = "{}";
    // Each result gets its own speed, shown as 1.00 for the oldest up to 501.00 for the newest, so
    // a figure tells which result it came from.
    r.figures.downloadBps = 1048576 * (i + 1);
    ASSERT_EQ(store.InsertResult(&r), std::nullopt);
    // The id is read after the insert, which takes r by pointer and fills it in.
    ids.push_back(r.id);
  }
  const std::string page = Page("/speedtest/agents/lab-1", "alice", "wonder land");
  EXPECT_NE(page.find("the newest <span class=\"num\">500&nbsp;results</span> are shown"),
            std::string::npos);
  // The oldest is left out, the newest is there; every figure the results
  // lack is missing, not zero.
  EXPECT_EQ(page.find("/speedtest/results/" + ids.front() + "\""), std::string::npos);
  EXPECT_NE(page.find("/speedtest/results/" + ids.back() + "\""), std::string::npos);
  EXPECT_NE(page.find(">501.00</span>"), std::string::npos);
  EXPECT_EQ(page.find(">1.00</span>"), std::string::npos);
  // Cuts out one chart, from its opening tag up to its closing one. An unknown id gives an empty
  // text, in which every count is 0; the search for the "not measured" text shows that the upload
  // chart really is there.
  auto Svg = [&](const std::string& id) {
    size_t from = page.find("<svg id=\"" + id + "\"");
    return from == std::string::npos ? "" : page.substr(from, page.find("</svg>", from) - from);
  };
  EXPECT_EQ(Count(Svg("history-down"), "<circle class=\"pt\""), 500u);
  EXPECT_EQ(Count(Svg("history-up"), "<circle"), 0u);
  EXPECT_NE(Svg("history-up").find(">not measured in these results</text>"), std::string::npos);
  // Four cells in each of the 500 rows have no figure, 2000 in all.
  EXPECT_EQ(Count(page, "<td>not measured</td>"), 500u * 4);
}

}  // namespace
}  // namespace standin
