#include "report/results_upload.h"
#include "result_document_members.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <regex>
#include <thread>

#include "base/mutex.h"
#include "base/number_text.h"
#include "base/thread_annotations.h"
#include "core/measurement_log.h"
#include "core/results.h"
#include "core/runtime.h"

namespace ploz {
namespace {

using ordered = nlohmann::ordered_json;

const auto& kMemberOrder = kResultDocumentMembers;

// A log entry without its leading "<seconds>s", which depends on the load.
std::string WithoutClock(const std::string& entry) {
  // "0.01s^Obtained" gives "^Obtained". Without a match the check fails, but the entry comes back
  // whole and the test goes on.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(entry, m, std::regex("^[0-9]+\\.[0-9]{2}s"))) << entry;
  return entry.substr(m.length());
}

// A record as a finished test leaves it.
class UploadTest : public testing::Test {
 protected:
  UploadTest() : R(NewRuntime()) {
    R.Postkey = "pk-7731";
    R.Flags().TotalStreams = "X";
    R.Flags().DownloadStreams = "6";
    R.Flags().UploadStreams = "3";
    R.Flags().Platform = "wifi";
    // Empties the samples, as NoUploadSamples relies on, so it has to run before the AddtoResults
    // calls.
    PreSpeedTestTasks(R);
    // Clears the log, so the "Obtained list" entry below becomes the first one.
    LogInit(R);
    // The two samples average (1.5 + 2.25) / 2 = 1.875, which is sent as 1.88.
    AddtoResults(R, "UpValues", 1.5);
    AddtoResults(R, "UpValues", 2.25);
    AddtoResults(R, "DownValues", 10.0);
    AddtoResults(R, "Ping", 12.5);
    AddtoResults(R, "Ping_Max", 40.2);
    // These two entries supply both link_stress (the numbers) and link_stress_doing (a letter for
    // each phase).
    AddtoResults(R, "bufferbloat_pings", PlozBBP{12.5, "preparing"});
    AddtoResults(R, "bufferbloat_pings", PlozBBP{13, "download"});
    AddtoResults(R, "ping_chart_ms", std::vector<std::vector<double>>{{10.25, 11}, {20}});
    AddtoResults(R, "ping_servers_rids", std::vector<std::string>{"17", "4"});
    AddtoResults(R, "ping_servers_locations",
                 std::vector<std::string>{"New York, NY", "Say \"Hi\" \\ There"});
    R.Results.Download = 10485760;
    R.Results.Upload = 1572864;
    // 7000 and 3000 differ, so swapped directions would show. Together they make the expected
    // total of 10000.
    R.Results.down_bytes = 7000;
    R.Results.up_bytes = 3000;
    LogAdd(R, "Obtained list of 5 servers");
  }
  PlozAppRuntime& R;
};

TEST_F(UploadTest, DocumentMembersInOrderWithTheirValues) {
  // The time is passed in as text, so this part of the document does not depend on the clock.
  ResultDocumentValues v = CollectDocumentValues(R, "2024-03-01T10:00:00+01:00");
  std::string doc = BuildResultDocument(v);
  // ordered_json keeps members as they come in the text. The plain json type sorts them by name,
  // which would make the order check below meaningless.
  ordered j = ordered::parse(doc);
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  // Comparing whole lists catches a missing, an added and a misplaced member alike.
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kMemberOrder), std::end(kMemberOrder)));

  // The expected side is parsed as well, so numbers are compared by value and 10.00 equals 10.
  EXPECT_EQ(j["chart_raw_down"], ordered::parse("[[10.00,0]]"));
  EXPECT_EQ(j["chart_raw_up"], ordered::parse("[[1.5,0],[2.25,0]]"));
  EXPECT_EQ(j["key"], "pk-7731");
  EXPECT_EQ(j["info"].dump(),
            R"({"userAgent":"PLOZCLI v0.1 - 13-Dec-2016","platform":"darwin amd64"})");
  EXPECT_EQ(j["prefs"].dump(), "{}");
  EXPECT_EQ(j["link_stress"].dump(), "[12.5,13]");
  // The blanks around the letters are part of the document at this stage; EscapeResultDocument
  // removes them later.
  EXPECT_EQ(j["link_stress_doing"].dump(), R"([" p "," d "])");
  EXPECT_EQ(j["up_values"], "[1.5,2.25]");
  EXPECT_EQ(j["age"], "2024-03-01T10:00:00+01:00");
  EXPECT_EQ(j["total_bytes"], 10000);
  // Pings are sent as whole numbers: 12.5 becomes 12, not 13, and 40.2 becomes 40.
  EXPECT_EQ(j["ping"], 12);
  EXPECT_EQ(j["ping_max"], 40);
  EXPECT_EQ(j["best_speed_down"], "10.00");
  EXPECT_EQ(j["best_speed_up"], "1.50");
  EXPECT_EQ(j["total_bytes_down"], 7000);
  EXPECT_EQ(j["total_bytes_up"], 3000);
  EXPECT_EQ(j["platform"], 3);
  // Both members repeat the 6 download streams. The fixture uses 3 for upload, so a mix-up of
  // directions would show.
  EXPECT_EQ(j["streams_down"], 6);
  EXPECT_EQ(j["streams"], 6);
  EXPECT_EQ(j["streams_up"], 3);
  // A string for the download average but a number for the upload average below: the types differ
  // on purpose of the format.
  EXPECT_EQ(j["down_avg_thruput"], "10");
  EXPECT_EQ(j["avg_thruput"], 1.88);
  EXPECT_EQ(j["ping_servers_rids"].dump(), R"(["17","4"])");
  EXPECT_EQ(j["ping_chart_ms"].dump(), "[[10.25,11],[20]]");
  EXPECT_EQ(j["ping_servers_locations"][1], "Say \"Hi\" \\ There");
  // The run time varies, so just its type is checked.
  EXPECT_TRUE(j["test_runtime"].is_number_integer());

  // The fixed members, as text, exactly.
  const std::pair<const char*, const char*> fixed[] = {
      {"https", "0"},
      {"testms", "48975"},
      {"testms_list", "[]"},
      {"fails", "0"},
      {"stalled", "0"},
      {"progress_samples", "[]"},
      {"download_progress_samples", "[]"},
      {"speeds_down", "[]"},
      {"errmsg", "\"\""},
      {"cc_ubuntu", "\"\""},
      {"cc_ip2", "\"\""},
      {"dnsdom", "\"No Hostname\""},
      {"instant_speed_down", "9.386914167983514"},
      {"instant_speed_up", "0"},
      {"server_ndx", "0"},
      {"upload_report_done", "1"},
      {"download_report_done", "1"},
      {"timing_misses", "0"},
      {"platform_other", "null"},
      {"progress_loaded", "0"},
      {"upload_instant_mbits_smooth", "1.1993737335090306"},
      {"doing", "\"ending\""},
      {"high_speed_timestamp", "\"2016-08-29T16:37:54.922Z\""},
      {"frame_drop_count", "2"},
      {"frame_drop_duration", "2300"},
      {"upload_instant_mbits", "0"},
      {"testms_down", "\"2016-08-29T16:37:45.042Z\""},
      {"thruput", "1.6246847300032565"},
      {"testms_up", "\"2016-08-29T16:38:00.254Z\""},
      {"testms_up_data", "\"2016-08-29T16:38:02.308Z\""},
      {"staged_upload", "0"},
      {"experimental", "0"},
      {"unreachable_ping", "\"\""},
      {"unreachable_get", "\"\""},
      {"unreachable_post", "\"\""},
      {"probe_ms", "685"},
      {"eth_list_d", "[9.282030544031256]"},
  };
  // Matching whole lines of text checks the exact digits, which a parsed floating-point number
  // would not show. The comma can be part of each line because none of these members is the last
  // one.
  for (const auto& [name, text] : fixed) {
    std::string line = "\t\"" + std::string(name) + "\": " + text + ",\n";
    EXPECT_NE(doc.find(line), std::string::npos) << name;
  }
}

TEST_F(UploadTest, LogIsCollectedLastWithTheRuntimeEntry) {
  ResultDocumentValues v = CollectDocumentValues(R, "x");
  ordered log = ordered::parse("[" + v.log + "]");
  // One entry from the fixture and one that reading "test_runtime" adds. Were the log read before
  // that value, the second would be absent.
  ASSERT_EQ(log.size(), 2u);
  // The log stores blanks as "^", so that they outlast the white space removal in
  // EscapeResultDocument.
  EXPECT_EQ(WithoutClock(log[0].get<std::string>()), "^Obtained^list^of^5^servers");
  EXPECT_TRUE(log[1].get<std::string>().ends_with("^Total^test^time^=^" + v.testRuntime + "^msec"));
  EXPECT_TRUE(BuildResultDocument(v).ends_with("\t\"log\": [" + v.log + "]\n}"));
}

TEST_F(UploadTest, NoUploadSamples) {
  // A second call drops the samples the fixture added.
  PreSpeedTestTasks(R);
  ResultDocumentValues v = CollectDocumentValues(R, "x");
  EXPECT_EQ(v.upValues, "[]");
  EXPECT_NE(BuildResultDocument(v).find("\t\"up_values\": \"[]\",\n"), std::string::npos);
  // The text itself stays "NaN" here; BuildResultDocument is what turns it into null.
  EXPECT_EQ(v.avgThruput, "NaN");
}

TEST_F(UploadTest, EscapedDocumentKeepsOnlyLogBlanks) {
  LogAdd(R, "Comment = two words");
  LogAdd(R, "keeps a ^ caret and a \"quote\" \\ backslash");
  std::string doc = BuildResultDocument(CollectDocumentValues(R, "2024-03-01T10:00:00Z"));
  std::string escaped = EscapeResultDocument(doc);
  std::string env = BuildUploadEnvelope(escaped, "", R.Postkey);

  // The first parse undoes the envelope's escaping and yields the document text, which the second
  // parse reads, as the receiver would have to do.
  auto inner = ordered::parse(env)["json"].get<std::string>();
  ordered j = ordered::parse(inner);
  // White space removal reaches into the values, so the user agent loses its blanks.
  EXPECT_EQ(j["info"]["userAgent"], "PLOZCLIv0.1-13-Dec-2016");
  EXPECT_EQ(j["info"]["platform"], "darwinamd64");
  EXPECT_EQ(j["dnsdom"], "NoHostname");
  EXPECT_EQ(j["link_stress_doing"].dump(), R"(["p","d"])");
  EXPECT_EQ(j["ping_servers_locations"][0], "NewYork,NY");
  // The blanks go but the quotes and the backslash survive both levels of escaping.
  EXPECT_EQ(j["ping_servers_locations"][1], "Say\"Hi\"\\There");
  EXPECT_EQ(WithoutClock(j["log"][0].get<std::string>()), " Obtained list of 5 servers");
  EXPECT_EQ(WithoutClock(j["log"][1].get<std::string>()), " Comment = two words");
  // The carets of the message itself come back as blanks too.
  EXPECT_EQ(WithoutClock(j["log"][2].get<std::string>()),
            " keeps a   caret and a \"quote\" \\ backslash");

  // Outside the log entries the sent document has no white space at all.
  std::string outside = inner;
  // The text is cut where the log starts, because log entries are where blanks are expected.
  size_t logAt = outside.find("\"log\":[");
  ASSERT_NE(logAt, std::string::npos);
  outside.resize(logAt);
  // SpaceMap removes white space, so text it leaves unchanged had none.
  EXPECT_EQ(SpaceMap(outside), outside);
}

TEST(EscapeResultDocumentTest, OrderOfTheSteps) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"{\"a\": \"b c\"}", "{\\\"a\\\":\\\"bc\\\"}"},
      {"\\\"", "\\\\\\\""},  // backslash first, then the quote
      {"a^b\t^\xC2\xA0"
       "c",
       "a b c"},  // carets restored after white space goes
      {"\\n", "\\\\n"},
  };
  // In the last case the input is a backslash followed by the letter n, not a line feed, so it is
  // not removed: the backslash is doubled and the letter stays.
  for (const Case& c : cases) EXPECT_EQ(EscapeResultDocument(c.in), c.want) << c.in;
}

// Fixes the layout down to the blank after the annotation's comma. The document argument arrives
// already escaped and must appear unchanged.
TEST(UploadEnvelopeTest, ByteForByte) {
  EXPECT_EQ(BuildUploadEnvelope("{\\\"k\\\":1}", "two words", "KEY9"),
            "{\n\t\t\"auid\" : 4,\n\t\t\"json\" : \"{\\\"k\\\":1}\",\n\t\t\"annotation\": "
            "\"two words\", \n\t\t\"key\" : \"KEY9\"\n\n\t}");
}

TEST(UploadEnvelopeTest, CommentArrivesIntact) {
  const char* comments[] = {"",
                            "two words",
                            "caf\xC3\xA9 <b>&amp;</b> 100% / ok",
                            "she said \"fast\"",
                            "C:\\temp\\",
                            "\"",
                            "\\",
                            "tab\there\nand a line"};
  for (const char* comment : comments) {
    std::string env = BuildUploadEnvelope("{}", comment, "KEY9");
    // With false as third argument a parse error gives a discarded value and no exception, so the
    // next check can name the comment that failed.
    auto j = nlohmann::json::parse(env, nullptr, false);
    // Stops the test here, because the member lookups below need an object.
    ASSERT_TRUE(j.is_object()) << comment;
    EXPECT_EQ(j["annotation"], comment);
    EXPECT_EQ(j["auid"], 4);
    EXPECT_EQ(j["key"], "KEY9");
    EXPECT_EQ(j["json"], "{}");
  }
  // Text without quote, backslash or control characters goes in unchanged.
  std::string env = BuildUploadEnvelope("{}", "caf\xC3\xA9 <b>&amp;</b> 100% / ok", "K");
  EXPECT_NE(env.find("\"annotation\": \"caf\xC3\xA9 <b>&amp;</b> 100% / ok\", \n"),
            std::string::npos);
}

TEST(ArraytoStringTest, ShortestPlainValues) {
  EXPECT_EQ(ArraytoString({}), "[]");
  EXPECT_EQ(ArraytoString({1.5, 2.25}), "[1.5,2.25]");
  // Whole numbers get no decimal point, and very large or small ones are written out in digits
  // without an exponent.
  EXPECT_EQ(ArraytoString({13, 0.1, 1e21, 1e-7}), "[13,0.1,1000000000000000000000,0.0000001]");
}

TEST(MaskResultsKeyTest, OnlyTheKeyAtTheStartOfTheTag) {
  struct Case {
    const char* url;
    const char* key;
    const char* want;
  } cases[] = {
      {"https://h/speedtest/post?c=ab12-1700000000-3", "ab12",
       "https://h/speedtest/post?c=****-1700000000-3"},
      {"https://ab12/speedtest/post?c=ab12-1-1", "ab12", "https://ab12/speedtest/post?c=****-1-1"},
      {"https://h/speedtest/post?c=zz-1-1", "ab12", "https://h/speedtest/post?c=zz-1-1"},
      {"https://h/speedtest/post?c=-1-1", "", "https://h/speedtest/post?c=****-1-1"},
      {"https://h/x", "ab12", "https://h/x"},
  };
  // The second case has the key in the host name too, where it must stay. A tag with another key
  // and a URL without "?c=" come back unchanged, and an empty key still puts the mask at the start
  // of the tag.
  for (const Case& c : cases) EXPECT_EQ(MaskResultsKey(c.url, c.key), c.want) << c.url;
}

// Sets the time zone for one scope and puts the former one back. The environment is shared by the
// whole process, so no other thread should use local time meanwhile.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string at once, because the setenv call below may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to do so by itself.
    tzset();
  }
  ~ScopedTz() {
    // An unset TZ is kept apart from an empty one, since the two can mean different zones.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Rfc3339LocalTest, OffsetOrZ) {
  auto t = std::chrono::system_clock::from_time_t(1709287200);  // 2024-03-01 10:00:00 UTC
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {{"UTC0", "2024-03-01T10:00:00Z"},
               {"CET-1", "2024-03-01T11:00:00+01:00"},
               {"<-0330>3:30", "2024-03-01T06:30:00-03:30"}};
  // The sign in a POSIX TZ text is reversed: "CET-1" lies one hour east of UTC and prints +01:00,
  // while "<-0330>3:30" lies three and a half hours west and prints -03:30.
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    // The added 999 ms must be dropped; rounding up would show second 01.
    EXPECT_EQ(Rfc3339Local(t + std::chrono::milliseconds(999)), c.want) << c.tz;
  }
}

// What a request looked like on the wire.
struct SeenRequest {
  std::string head;  // request line and header lines, CRLF-separated
  std::string body;
  // The CR LF on both sides forces a match of the full line, so a header with a longer name or
  // value does not count. The comparison is case-sensitive.
  bool HasHeader(const std::string& line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

// A plain-HTTP results endpoint on loopback: answers one request with a
// fixed body and records what it received.
class FakeEndpoint {
 public:
  explicit FakeEndpoint(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeEndpoint() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& tag) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/speedtest/post?c=" + tag;
  }
  SeenRequest seen() {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string data;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    while (true) {
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::smatch m;
        std::string head = data.substr(0, headEnd);
        if (std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)"))) {
          want = std::stoul(m[1]);
        }
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, n);
    }
    {
      MutexLock lock(mu_);
      seen_.head = data.substr(0, headEnd + 2);
      seen_.body = data.substr(std::min(data.size(), headEnd + 4));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_;
    (void)!write(c, reply.data(), reply.size());
    close(c);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  Mutex mu_;
  SeenRequest seen_ GUARDED_BY(mu_);
};

TEST_F(UploadTest, PostDataSendsHeadersAndReturnsTheAddress) {
  FakeEndpoint endpoint(R"({"url": "https://results.example/results/42"})");
  LogInit(R);
  std::string body = "{\"auid\" : 4}";
  ErrorOr<std::string> answer = postDATA(R, endpoint.url("pk-7731-1700000000-9"), body);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer.value(), "https://results.example/results/42");
  SeenRequest got = endpoint.seen();
  EXPECT_EQ(got.body, body);
  EXPECT_TRUE(got.head.starts_with("POST /speedtest/post?c=pk-7731-1700000000-9 HTTP/1.1\r\n"))
      << got.head;
  EXPECT_TRUE(got.HasHeader("Content-Type: application/json")) << got.head;
  EXPECT_TRUE(got.HasHeader("User-Agent: PLOZCLI v0.1 - 13-Dec-2016")) << got.head;
  EXPECT_TRUE(got.HasHeader("UA: PLOZCLI v0.1 - 13-Dec-2016")) << got.head;
  EXPECT_TRUE(got.HasHeader("Content-Length: " + std::to_string(body.size()))) << got.head;

  ASSERT_EQ(R.MemLog.entries.size(), 2u);
  std::string shown = endpoint.url("****-1700000000-9");
  // The clock part depends on the machine's load; the rest is exact.
  auto text = [&](size_t i) { return R.MemLog.entries[i].substr(R.MemLog.entries[i].find('^')); };
  EXPECT_EQ(text(0), "^Posting^results^to^" + shown);
  EXPECT_EQ(text(1), "^Response^from^POST^to^" + shown + "^Status^code^:^=^200");
}

TEST_F(UploadTest, PostDataIgnoresAnswersWithoutAnAddress) {
  for (const char* answer : {R"({"url": 5})", "<html>Bad Gateway</html>", "[]", "{}", ""}) {
    FakeEndpoint endpoint(answer);
    ErrorOr<std::string> got = postDATA(R, endpoint.url("t"), "{}");
    ASSERT_TRUE(got.ok()) << answer;
    EXPECT_EQ(got.value(), "") << answer;
  }
}

TEST_F(UploadTest, PostDataConnectionFailureIsFatal) {
  // A port that was just free: nothing listens there any more.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  int port = ntohs(addr.sin_port);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/speedtest/post?c=pk-7731-1-1";
  testing::internal::CaptureStdout();
  ErrorOr<std::string> got = postDATA(R, url, "{}");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "POST http://127.0.0.1:" + std::to_string(port) +
                                       "/speedtest/post?c=****-1-1: Couldn't connect to server");
}

// The results key comes from the service. It is written into the document
// and the envelope as a JSON string, so a quote in it neither costs the
// result nor adds members of the service's choosing.
TEST_F(UploadTest, ResultsKeyIsEscapedAsAJsonString) {
  // The keys hold a quote, a complete extra member, a trailing backslash that would swallow the
  // closing quote, and control characters, which JSON strings must escape.
  for (const std::string key : {"pk\"7731", "pk\",\"x\":\"1", "pk\\", "pk\x01\x1b"}) {
    SCOPED_TRACE(key);
    R.Postkey = key;
    ResultDocumentValues v = CollectDocumentValues(R, "2024-03-01T10:00:00Z");
    std::string doc = BuildResultDocument(v);
    ordered d = ordered::parse(doc);
    EXPECT_EQ(d["key"], key);
    // The document has 64 members. The second key would raise the count if its quotes were not
    // escaped.
    EXPECT_EQ(d.size(), 64u);
    ordered env = ordered::parse(BuildUploadEnvelope(EscapeResultDocument(doc), "", R.Postkey));
    EXPECT_EQ(env.size(), 4u);
    EXPECT_EQ(env["key"], key);
    // The key in the document is escaped twice, once for the document and once for the envelope,
    // so it takes two parses to get it back.
    EXPECT_EQ(ordered::parse(env["json"].get<std::string>())["key"], key);
  }
}

TEST_F(UploadTest, NoUploadSamplesStillMakeAValidDocument) {
  // An upload test too short for a sample averages to NaN; the document must
  // still parse, or the whole result would be lost.
  PreSpeedTestTasks(R);
  // The repeated PreSpeedTestTasks call has emptied the samples, so both averages are "NaN" when
  // the document is built.
  std::string doc = BuildResultDocument(CollectDocumentValues(R, "2024-03-01T10:00:00Z"));
  ordered j = ordered::parse(doc);
  EXPECT_TRUE(j["avg_thruput"].is_null());
  // This member is a quoted string, so the text is valid JSON and is sent as it is.
  EXPECT_EQ(j["down_avg_thruput"], "NaN");
  EXPECT_EQ(j["up_values"], "[]");
  // parse throws on malformed text by default, so this covers the envelope after escaping as well.
  EXPECT_NO_THROW(ordered::parse(BuildUploadEnvelope(EscapeResultDocument(doc), "", R.Postkey)));
}

}  // namespace
}  // namespace ploz
