// The end of a test as the service and the user see it: the real binary
// posts its result to the stand-in, which keeps the exact bytes it received,
// and writes results.json / results.csv where it was started.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/harness.h"
#include "result_document_members.h"

namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// Short transfer tests: the result's form is examined here, not its speed.
std::vector<std::string> Args(std::vector<std::string> more) {
  // The durations come first and the caller's flags follow in the order given: Args({"-o",
  // "json"}) yields -downloadtime 2 -uploadtime 2 -o json.
  std::vector<std::string> a = {"-downloadtime", "2", "-uploadtime", "2"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

const auto& kMemberOrder = kResultDocumentMembers;

// The results page address a run printed: the last line that is one.
std::string PageUrl(const e2e::Standin& s, const std::string& out) {
  // Each match overwrites the one before, so the last wins; with no match the result stays empty,
  // which callers must check. Lines are split at line feeds only, and the address must stand at
  // the very start of its line.
  std::string found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(s.setting("PLOZ_RESULTS_URL") + "/results/")) found = line;
  }
  return found;
}

// Runs a full test with comment and returns the envelope the stand-in got.
std::string PostedEnvelope(const e2e::Standin& s, const std::string& comment, std::string* pageUrl,
                           const std::vector<std::string>& more = {},
                           e2e::ProcessResult* run = nullptr) {
  std::vector<std::string> args = {"-comment", comment, "-platform", "wifi"};
  args.insert(args.end(), more.begin(), more.end());
  e2e::ProcessResult r = e2e::RunPlozcli(s, Args(args));
  // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, which a function returning a
  // string cannot do. After a failure the helper therefore carries on, and callers stop on an
  // empty envelope themselves.
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  *pageUrl = PageUrl(s, r.out);
  EXPECT_FALSE(pageUrl->empty()) << r.out;
  if (run) *run = r;
  return s.Fetch(*pageUrl + "/envelope");
}

TEST(ResultsE2E, PostedDocumentAndEnvelope) {
  e2e::Standin s;
  std::string page;
  e2e::ProcessResult run;
  const std::string envelope = PostedEnvelope(s, "two words", &page, {"-debug"}, &run);
  ASSERT_FALSE(envelope.empty());

  // The envelope's own layout, byte for byte around the document.
  const std::string head = "{\n\t\t\"auid\" : 4,\n\t\t\"json\" : \"";
  ASSERT_TRUE(envelope.starts_with(head)) << envelope.substr(0, 80);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      envelope, m,
      std::regex("\",\n\t\t\"annotation\": \"two words\", \n\t\t\"key\" : \"([^\"]+)\"\n\n\t\\}$")))
      << envelope.substr(envelope.size() - 120);
  // The test cannot know the key beforehand, so it takes it from the envelope and then uses it
  // twice: it must be absent from the screen and equal to the document's own key member.
  const std::string key = m[1];

  // The trace log shows both forms of the document, the results key masked,
  // and the key itself appears nowhere on the screen.
  EXPECT_NE(run.out.find(": ploz : PushResultstoServer : Info : {\\\"chart_raw_down\\\":"),
            std::string::npos);
  // On screen this form has a backslash before each quote, as the document looks inside the
  // envelope's json string; the next check looks for the indented form, which starts with a tab.
  EXPECT_NE(run.out.find("\\\"key\\\":\\\"****\\\","), std::string::npos);
  EXPECT_NE(run.out.find("\t\"key\": \"****\",\n"), std::string::npos);
  EXPECT_NE(run.out.find(": ploz : PushResultstoServer : Info : Setting test status to done\n"),
            std::string::npos);
  EXPECT_NE(run.out.find(": ploz : postDATA : Info : POST Response code = 200\n"),
            std::string::npos);
  EXPECT_EQ(run.out.find(key), std::string::npos);
  EXPECT_EQ(run.err.find(key), std::string::npos);

  // The document is a JSON string inside the envelope, so it takes two parses: the first undoes
  // the escaping, the second reads the members. ordered_json keeps them in the order sent; plain
  // nlohmann::json would sort them by name and make the order check below meaningless.
  ordered env = ordered::parse(envelope);
  const std::string sent = env["json"];
  ordered doc = ordered::parse(sent);
  std::vector<std::string> names;
  for (auto it = doc.begin(); it != doc.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kMemberOrder), std::end(kMemberOrder)));

  EXPECT_EQ(doc["key"], key);
  EXPECT_EQ(doc["info"]["userAgent"], "PLOZCLIv0.1-13-Dec-2016");
  EXPECT_EQ(doc["info"]["platform"], "darwinamd64");
  EXPECT_EQ(doc["dnsdom"], "NoHostname");
  EXPECT_EQ(doc["doing"], "ending");
  EXPECT_EQ(doc["testms"], 48975);
  EXPECT_EQ(doc["probe_ms"], 685);
  EXPECT_EQ(doc["instant_speed_down"].dump(), "9.386914167983514");
  EXPECT_EQ(doc["eth_list_d"].dump(), "[9.282030544031256]");
  // On a non-const object operator[] adds a missing member as null, so this check alone would also
  // pass for an absent member. Presence rests on the comparison of names above.
  EXPECT_EQ(doc["platform_other"], nullptr);
  EXPECT_EQ(doc["platform"], 3);
  EXPECT_EQ(doc["streams_down"], 6);
  EXPECT_EQ(doc["streams"], 6);
  EXPECT_EQ(doc["streams_up"], 4);
  EXPECT_EQ(doc["total_bytes"].get<uint64_t>(),
            doc["total_bytes_down"].get<uint64_t>() + doc["total_bytes_up"].get<uint64_t>());
  // regex_match must cover the whole text, so fractional seconds fail; the zone is either Z or an
  // offset such as +02:00.
  EXPECT_TRUE(std::regex_match(doc["age"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << doc["age"];
  EXPECT_TRUE(
      std::regex_match(doc["best_speed_up"].get<std::string>(), std::regex(R"(\d+\.\d\d)")));
  EXPECT_TRUE(doc["up_values"].get<std::string>().starts_with("["));
  EXPECT_EQ(doc["link_stress"].size(), doc["link_stress_doing"].size());

  // The test log keeps its blanks; the entries the upload step itself adds
  // are there, the runtime entry included.
  std::vector<std::string> log;
  for (const auto& e : doc["log"]) {
    // A named copy, because the match results point into the string they were made from. Group 1
    // drops the time stamp: "0.52s Comment = two words" is kept as "Comment = two words".
    std::string text = e;
    std::smatch lm;
    ASSERT_TRUE(std::regex_match(text, lm, std::regex(R"(\d+\.\d\ds (.*))"))) << text;
    log.push_back(lm[1]);
  }
  auto has = [&](const std::string& t) {
    return std::find(log.begin(), log.end(), t) != log.end();
  };
  EXPECT_TRUE(has("Comment = two words"));
  EXPECT_TRUE(has("Uploading results to Merovell"));
  // The expected text is built from the document's own numbers, so the log and the members must
  // agree within one result.
  EXPECT_TRUE(has("Total test time = " + doc["test_runtime"].dump() + " msec"));
  EXPECT_TRUE(has("Bytes Used total = " + doc["total_bytes"].dump()));
  EXPECT_EQ(log.back(), "Total test time = " + doc["test_runtime"].dump() + " msec");

  // No other white space survives anywhere in what was sent.
  std::string outside = sent.substr(0, sent.find("\"log\":["));
  // The text is cut where the log begins, since its entries rightly hold blanks. If the log member
  // were written with a blank after its colon, the search would find nothing, the whole document
  // would be examined and the check would fail.
  EXPECT_EQ(outside.find_first_of(" \t\r\n\v\f"), std::string::npos) << outside;

  // The stand-in stored the document it was sent.
  EXPECT_EQ(nlohmann::json::parse(s.Fetch(page + ".json")), nlohmann::json::parse(sent));
}

TEST(ResultsE2E, CommentWithQuoteAndBackslashArrivesIntact) {
  e2e::Standin s;
  // The final backslash, left unescaped, would swallow the closing quote, and the \t of \temp
  // would turn into a tab. The annotation is escaped once, but the log entry twice: a quote is \"
  // in the document and \\\" in the envelope.
  const std::string comment = R"(say "hi" \ C:\temp\)";
  std::string page;
  const std::string envelope = PostedEnvelope(s, comment, &page);
  ASSERT_FALSE(envelope.empty());
  ordered env = ordered::parse(envelope);
  EXPECT_EQ(env["annotation"], comment);
  ordered doc = ordered::parse(env["json"].get<std::string>());
  bool logged = false;
  for (const auto& e : doc["log"]) {
    logged = logged || e.get<std::string>().ends_with("s Comment = " + comment);
  }
  EXPECT_TRUE(logged) << doc["log"].dump();
}

TEST(ResultsE2E, AnswerWithoutAddressPrintsAnEmptyLine) {
  e2e::Standin s({"--fail", "results_body=<html>oops</html>"});
  e2e::ProcessResult r = e2e::RunPlozcli(s, Args({}));
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  // The first line feed ends the speed line, which has a trailing blank; the second is the empty
  // line printed in place of the address.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nDownload : [^\n]+ Upload : [^\n]+ \n\n$")))
      << r.out;
}

TEST(ResultsE2E, ResultFilesAreWrittenAndReplaced) {
  e2e::Standin s;
  e2e::TempDir dir;
  const fs::path cwd = dir.path();
  auto read = [&](const char* name) {
    std::ifstream in(cwd / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Filler meant to outlast the real content: if a file were rewritten without being truncated,
  // the leftover # characters would break the whole-file matches below. Each temporary stream
  // closes at the end of its statement, so the bytes are on disk before the client starts.
  std::ofstream(cwd / "results.json") << std::string(400, '#');
  std::ofstream(cwd / "results.csv") << std::string(400, '#');

  e2e::ProcessResult j =
      e2e::RunPlozcli(s, Args({"-o", "json"}), {}, std::chrono::seconds(180), cwd.string());
  EXPECT_EQ(j.exitStatus, 0) << j.out << j.err;
  EXPECT_TRUE(
      j.out.ends_with("Uploading results...\n"
                      "\nCreating a JSON file from results\n"
                      "A results.json file has been created in the current directory\n"))
      << j.out;
  std::string json = read("results.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(json, m,
                               std::regex("\\{\n  \"UpSpeed\": \"([^\"]+)\",\n  \"DownSpeed\": "
                                          "\"([^\"]+)\",\n  \"Url\": \"([^\"]*)\"\n\\}")))
      << json;
  // Copied out because m is filled again from the CSV text below, while this address is still
  // needed for comparison. The pattern lets the address be empty, leaving that case to the next
  // check.
  const std::string url = m[3];
  EXPECT_TRUE(url.starts_with(s.setting("PLOZ_RESULTS_URL") + "/results/")) << url;
  EXPECT_FALSE(s.Fetch(url + ".json").empty());

  e2e::ProcessResult c =
      e2e::RunPlozcli(s, Args({"-o", "csv"}), {}, std::chrono::seconds(180), cwd.string());
  EXPECT_EQ(c.exitStatus, 0) << c.out << c.err;
  EXPECT_TRUE(
      c.out.ends_with("\nCreating a CSV file from results\n"
                      "A results.csv file has been created in the current directory\n"))
      << c.out;
  std::string csv = read("results.csv");
  ASSERT_TRUE(std::regex_match(
      csv, m,
      std::regex("([0-9.]+ [A-Za-z/]+|Too fast to test),([0-9.]+ [A-Za-z/]+),(https://[^,\n]+)\n")))
      << csv;
  EXPECT_NE(m[3], url);  // a second test, a second results page
  // The CSV run must leave the earlier JSON file untouched.
  EXPECT_EQ(read("results.json"), json);
}

// A result file that cannot be written fails the run: the reason on
// standard error, status 1, and no line that says the file was created.
TEST(ResultsE2E, ResultFileThatCannotBeWrittenFailsTheRun) {
  e2e::Standin s;
  struct Case {
    const char* form;
    const char* name;
    bool fullDisk;  // else a directory stands in its place
    std::string creating, err;
  } cases[] = {
      {"json", "results.json", true, "\nCreating a JSON file from results\n",
       "Cannot write results.json: No space left on device\n"},
      {"csv", "results.csv", false, "\nCreating a CSV file from results\n",
       "Cannot write results.csv: Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const fs::path in = fs::path(dir.path()) / c.name;
    if (c.fullDisk) {
      fs::create_symlink("/dev/full", in);
    } else {
      fs::create_directory(in);
    }
    e2e::ProcessResult r =
        e2e::RunPlozcli(s, {"-download-only", "-downloadtime", "1", "-o", c.form}, {},
                        std::chrono::seconds(60), dir.path());
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.ends_with(c.creating)) << r.out;
    EXPECT_EQ(r.out.find("has been created"), std::string::npos) << r.out;
  }
}

}  // namespace
