/*
 * Checks the keyed access to a test's results: values go in through AddtoResults or straight into
 * the record, and the text that GetTestData returns is compared character by character. Number
 * format, separators and quoting are therefore part of what is pinned. The fixture makes a new
 * runtime record for each test, so lists and counters start empty and nothing carries over. The
 * last test makes the same two calls from several threads at once.
 */
#include "core/results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/runtime.h"

namespace ploz {
namespace {

// Holds a reference without owning the record: NewRuntime keeps it until the process ends, so
// there is no teardown.
class ResultsTest : public testing::Test {
 protected:
  ResultsTest() : R(NewRuntime()) {
    // X as the total lets the per-direction counts apply, here 6 down and 4 up.
    R.Flags().TotalStreams = "X";
    R.Flags().DownloadStreams = "6";
    R.Flags().UploadStreams = "4";
    R.Flags().Platform = "Unsure";
  }
  PlozAppRuntime& R;
};

// Exact halves go to the even neighbour, so 12.5 gives 12 but 13.5 gives 14; 12.51 is past the
// half and gives 13. The same value goes under both keys because they must round alike.
TEST_F(ResultsTest, PingIsWholeTiesToEven) {
  struct Case {
    double ping;
    const char* want;
  } cases[] = {{12.5, "12"}, {13.5, "14"}, {12.51, "13"}, {0, "0"}, {7.49, "7"}};
  for (const Case& c : cases) {
    AddtoResults(R, "Ping", c.ping);
    AddtoResults(R, "Ping_Max", c.ping);
    EXPECT_EQ(GetTestData(R, "Ping"), c.want) << c.ping;
    EXPECT_EQ(GetTestData(R, "Ping_Max"), c.want) << c.ping;
  }
}

// Storing Ping_Max takes no maximum: 10 after 40 leaves 10, so a caller that wants the largest
// value has to compare before it stores.
TEST_F(ResultsTest, PingMaxReplacesEvenWhenSmaller) {
  AddtoResults(R, "Ping_Max", 40.0);
  AddtoResults(R, "Ping_Max", 10.0);
  EXPECT_EQ(GetTestData(R, "Ping_Max"), "10");
  AddtoResults(R, "Ping_Addr", std::string("Paris"));
  EXPECT_EQ(R.Results.Ping_Addr, "Paris");
}

TEST_F(ResultsTest, SampleListsAndAverages) {
  EXPECT_EQ(GetTestData(R, "Raw_Up"), "");
  EXPECT_EQ(GetTestData(R, "Raw_Down"), "");
  // With no samples the averages read NaN and not 0, which keeps an unmeasured direction apart
  // from a measured zero.
  EXPECT_EQ(GetTestData(R, "avg_thruput"), "NaN");
  EXPECT_EQ(GetTestData(R, "down_avg_thruput"), "NaN");

  AddtoResults(R, "UpValues", 1.5);
  AddtoResults(R, "UpValues", 2.25);
  AddtoResults(R, "DownValues", 10.0);
  AddtoResults(R, "DownValues", 10.0);
  AddtoResults(R, "DownValues", 10.1);
  EXPECT_EQ(GetTestData(R, "Raw_Up"), "[1.50,0],[2.25,0]");
  // (1.5 + 2.25) / 2 is 1.875, shown with two decimals as 1.88.
  EXPECT_EQ(GetTestData(R, "avg_thruput"), "1.88");
  EXPECT_EQ(GetTestData(R, "Raw_Down"), "[10.00,0],[10.00,0],[10.10,0]");
  // Mean 10.0333..., which the service's rounding takes up to 10.04.
  EXPECT_EQ(GetTestData(R, "down_avg_thruput"), "10.04");
}

TEST_F(ResultsTest, ByteCounters) {
  R.Results.up_bytes = 1000;
  // Larger than 32 bits can hold, so a counter or sum cut to that width would fail here.
  R.Results.down_bytes = 5000000000ULL;
  EXPECT_EQ(GetTestData(R, "up_bytes"), "1000");
  EXPECT_EQ(GetTestData(R, "down_bytes"), "5000000000");
  EXPECT_EQ(GetTestData(R, "bytes_total"), "5000001000");
  // The counters outlive a test: the next one adds to them.
  PreSpeedTestTasks(R);
  R.Results.up_bytes += 24;
  EXPECT_EQ(GetTestData(R, "bytes_total"), "5000001024");
}

// Both texts come from the same samples in the same order: one gives the pings, the other the
// first letter of each phase, so entries at equal positions belong together.
TEST_F(ResultsTest, LinkStress) {
  EXPECT_EQ(GetTestData(R, "link_stress"), "[]");
  EXPECT_EQ(GetTestData(R, "link_stress_doing"), "[]");
  AddtoResults(R, "bufferbloat_pings", PlozBBP{12.5, "preparing"});
  AddtoResults(R, "bufferbloat_pings", PlozBBP{13, "download"});
  EXPECT_EQ(GetTestData(R, "link_stress"), "[12.5,13]");
  EXPECT_EQ(GetTestData(R, "link_stress_doing"), "[ \" p \", \" d \"]");

  AddtoResults(R, "bufferbloat_pings", PlozBBP{1, "upload"});
  AddtoResults(R, "bufferbloat_pings", PlozBBP{2, "ending"});
  // The phase done and an empty phase give a blank entry instead of none, which keeps both lists
  // six entries long and aligned.
  AddtoResults(R, "bufferbloat_pings", PlozBBP{3, "done"});
  AddtoResults(R, "bufferbloat_pings", PlozBBP{4, ""});
  EXPECT_EQ(GetTestData(R, "link_stress"), "[12.5,13,1,2,3,4]");
  EXPECT_EQ(GetTestData(R, "link_stress_doing"),
            "[ \" p \", \" d \", \" u \", \" e \", \"  \", \"  \"]");
}

TEST_F(ResultsTest, PingChart) {
  EXPECT_EQ(GetTestData(R, "ping_chart_ms"), "[]");
  AddtoResults(R, "ping_chart_ms", std::vector<std::vector<double>>{{10.25, 11}, {20}});
  EXPECT_EQ(GetTestData(R, "ping_chart_ms"), "[[10.25,11],[20]]");
  // A second store replaces the whole chart. The empty row must survive as [], or the row after it
  // would move up a place.
  AddtoResults(R, "ping_chart_ms", std::vector<std::vector<double>>{{}, {0.1}});
  EXPECT_EQ(GetTestData(R, "ping_chart_ms"), "[[],[0.1]]");
}

TEST_F(ResultsTest, ServerListsAreJsonArrays) {
  EXPECT_EQ(GetTestData(R, "ping_servers_rids"), "[]");
  EXPECT_EQ(GetTestData(R, "ping_servers_locations"), "[]");
  AddtoResults(R, "ping_servers_rids", std::vector<std::string>{"17", "4"});
  AddtoResults(R, "ping_servers_locations",
               std::vector<std::string>{"Paris, FR", "The \"Hub\" \\ Z\xC3\xBCrich"});
  EXPECT_EQ(GetTestData(R, "ping_servers_rids"), "[\"17\",\"4\"]");
  std::string locations = GetTestData(R, "ping_servers_locations");
  EXPECT_EQ(locations, "[\"Paris, FR\",\"The \\\"Hub\\\" \\\\ Z\xC3\xBCrich\"]");
  // Parsing the text back shows that the escaped quotes and backslashes are valid JSON and that
  // the UTF-8 bytes come through unchanged.
  auto parsed = nlohmann::json::parse(locations);
  EXPECT_EQ(parsed[1], "The \"Hub\" \\ Z\xC3\xBCrich");
}

// Matching ignores case but not blanks: fIbEr gives 8, while WiFi with a leading space gives 0, as
// the unknown Teletype does. An empty flag (9) and Unsure (10) have numbers of their own.
TEST_F(ResultsTest, Platform) {
  struct Case {
    const char* flag;
    const char* want;
  } cases[] = {{"wifi", "3"}, {"WiFi", "3"},     {"GPRS", "0"}, {"fIbEr", "8"}, {"Unsure", "10"},
               {"", "9"},     {"Teletype", "0"}, {"3g", "1"},   {" WiFi", "0"}};
  for (const Case& c : cases) {
    R.Flags().Platform = c.flag;
    EXPECT_EQ(GetTestData(R, "platform"), c.want) << c.flag;
  }
}

// Only a capital X falls back on the per-direction counts; another total replaces both, so 10
// gives 10 and 10 despite 6 and 4. Texts that are not decimal integers read as 0, and +3 reads as
// 3.
TEST_F(ResultsTest, TotalStreams) {
  struct Case {
    const char* total;
    const char* down;
    const char* up;
    const char* wantDown;
    const char* wantUp;
  } cases[] = {
      {"X", "6", "4", "6", "4"},    {"10", "6", "4", "10", "10"}, {"ten", "6", "4", "0", "0"},
      {"X", "six", "+3", "0", "3"}, {"x", "6", "4", "0", "0"},    {"", "6", "4", "0", "0"},
  };
  for (const Case& c : cases) {
    R.Flags().TotalStreams = c.total;
    R.Flags().DownloadStreams = c.down;
    R.Flags().UploadStreams = c.up;
    EXPECT_EQ(GetTestData(R, "TotalStreamsDownload"), c.wantDown) << c.total;
    EXPECT_EQ(GetTestData(R, "TotalStreamsUpload"), c.wantUp) << c.total;
  }
}

TEST_F(ResultsTest, TestRuntimeLogsItsValue) {
  PreSpeedTestTasks(R);
  // Moving the start back imitates a test that has run for 1.5 seconds without sleeping. It must
  // follow PreSpeedTestTasks, which sets the start time.
  R.TestStartTime -= std::chrono::milliseconds(1500);
  std::string ms = GetTestData(R, "test_runtime");
  int64_t v = ParseDecimal(ms);
  EXPECT_GE(v, 1500);
  EXPECT_LT(v, 60000);
  // Asking for the runtime also logs it: one entry, ending in the same number that was returned.
  ASSERT_EQ(R.MemLog.entries.size(), 1u);
  EXPECT_TRUE(R.MemLog.entries[0].ends_with("s^Total^test^time^=^" + ms + "^msec"))
      << R.MemLog.entries[0];
}

// A misspelt key does not build (tests/names); a value of the wrong type for
// a known key is dropped.
TEST_F(ResultsTest, WrongTypesAreIgnored) {
  // ResultValue can hold each of these values, so the calls compile and the mismatch shows only at
  // run time. The fields must keep their defaults.
  AddtoResults(R, "Ping", std::string("50"));
  AddtoResults(R, "UpValues", std::string("1.0"));
  AddtoResults(R, "Ping_Addr", 3.0);
  EXPECT_EQ(GetTestData(R, "Ping"), "0");
  EXPECT_EQ(GetTestData(R, "Raw_Up"), "");
  EXPECT_EQ(R.Results.Ping_Addr, "");
}

// Four threads append 200 samples each while reading the same list, so unlocked access could lose
// entries or read a vector while it regrows. The total must be 4 x 200 = 800; the texts are
// dropped because their length depends on timing.
TEST_F(ResultsTest, AppendsFromManyTasks) {
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        AddtoResults(R, "bufferbloat_pings", PlozBBP{1, "upload"});
        GetTestData(R, "link_stress_doing");
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(R.Results.BufferbloatPings.size(), 800u);
}

}  // namespace
}  // namespace ploz
