/*
 * Stores a test's measurements by key and renders them as text, one value per call. AddtoResults
 * and the later part of GetTestData share R.resultsMu, so a list can be read while probes still
 * add to it. Byte totals come from atomics, while platform and stream counts come from the user's
 * flags; these are read without that lock.
 */
#include "core/results.h"

#include <array>
#include <cctype>
#include <chrono>
#include <type_traits>

#include "base/mutex.h"
#include "base/number_text.h"
#include "core/measurement_log.h"
#include "core/runtime.h"

namespace ploz {
namespace {

// The position in the table is the code the API knows the platform by.
constexpr std::array<const char*, 11> kPlatforms = {
    "GPRS", "3G", "4G", "WiFi", "Wireless", "Satellite", "DSL", "Cable", "Fiber", "", "Unsure"};

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 127 can be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// get_if gives null when data holds another type, which leaves the field as it was.
template <typename T>
void Assign(const ResultValue& data, T& field) {
  if (const T* v = std::get_if<T>(&data)) field = *v;
}

// Adds one element per call; T is the element type, not the list's.
template <typename T>
void Append(const ResultValue& data, std::vector<T>& list) {
  if (const T* v = std::get_if<T>(&data)) list.push_back(*v);
}

// Writes each value v as the pair [v,0], joined by commas and without outer brackets, so no values
// give an empty text.
std::string RawValues(const std::vector<double>& values) {
  std::string out;
  for (double v : values) {
    if (!out.empty()) out += ',';
    out += '[';
    out += FloattoStringRound(v, 2);
    out += ",0]";
  }
  return out;
}

// Only the mean is rounded, not the samples: 10, 20 and 60 sum to 90, and 90 / 3 gives 30.
std::string Average(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  // No samples: 0/0 is NaN on purpose, and is written as such.
  return FloattoString(round(sum / static_cast<double>(values.size()), 2));
}

// The comma depends on the index because out already starts with a bracket. An empty list gives
// "[]".
std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += JsonQuote(items[i]);
  }
  return out + "]";
}

// "done" has no letter and gives an empty text, like any unlisted phase.
std::string PhaseLetter(const std::string& phase) {
  if (phase == "preparing") return "p";
  if (phase == "download") return "d";
  if (phase == "upload") return "u";
  if (phase == "ending") return "e";
  return "";
}

// Compares without regard to case and returns the table index: "wifi" gives 3. A name not in the
// table gives 0, the same as "GPRS". Inserting or reordering entries in kPlatforms would change
// the codes sent for the others.
std::string Platform(const std::string& name) {
  std::string want = Lower(name);
  int code = 0;
  for (size_t i = 0; i < kPlatforms.size(); ++i) {
    if (Lower(kPlatforms[i]) == want) code = static_cast<int>(i);
  }
  return std::to_string(code);
}

// A TotalStreams other than "X" overrides both directions; "X" selects the separate counts. Going
// through ParseDecimal means text that is not a number comes out as "0".
std::string Streams(PlozAppRuntime& R, bool upload) {
  const UserFlags& f = R.Flags();
  if (f.TotalStreams != "X") return std::to_string(ParseDecimal(f.TotalStreams));
  if (!upload) return std::to_string(ParseDecimal(f.DownloadStreams));
  // The upload fail-over lowers UploadStreams while a test runs.
  return std::to_string(ParseDecimal(R.UploadStreamsNow()));
}

// Counts from the TestStartTime set by PreSpeedTestTasks up to this call, so a later call gives a
// larger figure, and each call adds a log entry.
std::string TestRuntime(PlozAppRuntime& R) {
  auto elapsed = std::chrono::steady_clock::now() - R.TestStartTime;
  std::string ms =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  LogAdd(R, "Total test time = " + ms + " msec");
  return ms;
}

}  // namespace

// The chart and the two server lists are replaced whole, while UpValues, DownValues and
// bufferbloat_pings grow by one element per call. A new key needs both an entry in ResultKeyTable
// and a branch here; without the branch its data is silently dropped.
void AddtoResults(PlozAppRuntime& R, ResultKey T, const ResultValue& data) {
  MutexLock lock(R.resultsMu);
  TestResults& res = R.Results;
  if (T == ResultKey("Ping")) {
    Assign(data, res.Ping);
  } else if (T == ResultKey("Ping_Max")) {
    Assign(data, res.Ping_Max);
  } else if (T == ResultKey("Ping_Addr")) {
    Assign(data, res.Ping_Addr);
  } else if (T == ResultKey("UpValues")) {
    Append(data, res.UpValues);
  } else if (T == ResultKey("DownValues")) {
    Append(data, res.DownValues);
  } else if (T == ResultKey("ping_chart_ms")) {
    Assign(data, res.ping_chart_ms);
  } else if (T == ResultKey("ping_servers_locations")) {
    Assign(data, res.ping_servers_locations);
  } else if (T == ResultKey("ping_servers_rids")) {
    Assign(data, res.ping_servers_rids);
  } else if (T == ResultKey("bufferbloat_pings")) {
    Append(data, res.BufferbloatPings);
  }
}

std::string GetTestData(PlozAppRuntime& R, TestDataKey key) {
  // Keys outside the record's lists need no results lock; "test_runtime"
  // must not hold it while it writes to the test log.
  if (key == TestDataKey("platform")) return Platform(R.Flags().Platform);
  if (key == TestDataKey("TotalStreamsDownload")) return Streams(R, false);
  if (key == TestDataKey("TotalStreamsUpload")) return Streams(R, true);
  if (key == TestDataKey("test_runtime")) return TestRuntime(R);
  const std::atomic<uint64_t>& up = R.Counter(&TestResults::up_bytes);
  const std::atomic<uint64_t>& down = R.Counter(&TestResults::down_bytes);
  if (key == TestDataKey("up_bytes")) return std::to_string(up.load());
  if (key == TestDataKey("down_bytes")) return std::to_string(down.load());
  // Loads both counters afresh, so while streams are running the total can exceed the sum of
  // up_bytes and down_bytes fetched earlier.
  if (key == TestDataKey("bytes_total")) return std::to_string(up.load() + down.load());

  // Held until the return, so no list can change size between a loop's bound check and its
  // indexing.
  MutexLock lock(R.resultsMu);
  // Not const: the lock analysis follows a plain reference, not a const one.
  TestResults& res = R.Results;
  if (key == TestDataKey("Ping")) return FloattoStringRound(res.Ping, 0);
  if (key == TestDataKey("Ping_Max")) return FloattoStringRound(res.Ping_Max, 0);
  if (key == TestDataKey("Raw_Up")) return RawValues(res.UpValues);
  if (key == TestDataKey("Raw_Down")) return RawValues(res.DownValues);
  if (key == TestDataKey("avg_thruput")) return Average(res.UpValues);
  if (key == TestDataKey("down_avg_thruput")) return Average(res.DownValues);
  if (key == TestDataKey("link_stress")) {
    std::string out = "[";
    for (size_t i = 0; i < res.BufferbloatPings.size(); ++i) {
      if (i) out += ',';
      out += FloattoString(res.BufferbloatPings[i].ping);
    }
    return out + "]";
  }
  // Walks the same list as "link_stress", so position i in both texts is the same ping. Each call
  // takes the lock separately: a ping added between them makes the later text longer.
  if (key == TestDataKey("link_stress_doing")) {
    std::string out = "[";
    for (size_t i = 0; i < res.BufferbloatPings.size(); ++i) {
      if (i) out += ',';
      // The blanks are part of the output: download then upload gives [ " d ", " u "].
      out += " \" " + PhaseLetter(res.BufferbloatPings[i].phase) + " \"";
    }
    return out + "]";
  }
  // An empty inner list is kept as [], so the outer positions still match the stored ones.
  if (key == TestDataKey("ping_chart_ms")) {
    std::string out = "[";
    for (size_t i = 0; i < res.ping_chart_ms.size(); ++i) {
      if (i) out += ',';
      out += '[';
      for (size_t j = 0; j < res.ping_chart_ms[i].size(); ++j) {
        if (j) out += ',';
        out += FloattoString(res.ping_chart_ms[i][j]);
      }
      out += ']';
    }
    return out + "]";
  }
  if (key == TestDataKey("ping_servers_rids")) return QuotedList(res.ping_servers_rids);
  if (key == TestDataKey("ping_servers_locations")) return QuotedList(res.ping_servers_locations);
  // Reached only by a key that is in TestDataKeyTable but has no branch above.
  return "";
}

}  // namespace ploz
