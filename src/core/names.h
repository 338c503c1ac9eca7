// The fixed names the record is addressed by: result keys, the keys of the
// text forms, step names and test phases. They stay texts (the dispatcher
// matches step names exactly; phases are logged and posted as written), but
// every name is checked against its table when the program is compiled, so
// a misspelt one fails to build instead of silently doing nothing.
#pragma once

#include <array>
#include <string_view>

namespace ploz {

template <typename Table>
class KnownName {
 public:
  // consteval: only ever evaluated by the compiler, where reaching the
  // throw makes the call not a constant expression, that is, an error.
  consteval KnownName(const char* name) : name_(name) {
    for (std::string_view known : Table::kNames) {
      if (known == name_) return;
    }
    throw "not a name of this kind";
  }
  constexpr std::string_view name() const { return name_; }
  friend constexpr bool operator==(KnownName, KnownName) = default;

 private:
  std::string_view name_;
};

// What AddtoResults stores.
struct ResultKeyTable {
  static constexpr std::array<std::string_view, 9> kNames = {"Ping",
                                                             "Ping_Max",
                                                             "Ping_Addr",
                                                             "UpValues",
                                                             "DownValues",
                                                             "ping_chart_ms",
                                                             "ping_servers_locations",
                                                             "ping_servers_rids",
                                                             "bufferbloat_pings"};
};
using ResultKey = KnownName<ResultKeyTable>;

// What GetTestData gives as text.
struct TestDataKeyTable {
  static constexpr std::array<std::string_view, 18> kNames = {
      "platform",           "TotalStreamsDownload",
      "TotalStreamsUpload", "test_runtime",
      "up_bytes",           "down_bytes",
      "bytes_total",        "Ping",
      "Ping_Max",           "Raw_Up",
      "Raw_Down",           "avg_thruput",
      "down_avg_thruput",   "link_stress",
      "link_stress_doing",  "ping_chart_ms",
      "ping_servers_rids",  "ping_servers_locations"};
};
using TestDataKey = KnownName<TestDataKeyTable>;

// The registered steps, in the order a full test runs them.
struct StepNameTable {
  static constexpr std::array<std::string_view, 6> kNames = {"APIauth",
                                                             "APIservers",
                                                             "StartSpeedTestDownload",
                                                             "StartSpeedTestUpload",
                                                             "PushResultstoServer",
                                                             "Results"};
};
using StepName = KnownName<StepNameTable>;

// Every step of a full test, in its order (the daemon's test runner).
inline constexpr std::array<StepName, 6> StepNames() {
  return {"APIauth",
          "APIservers",
          "StartSpeedTestDownload",
          "StartSpeedTestUpload",
          "PushResultstoServer",
          "Results"};
}

// The values of CurrentlyDoing.
struct PhaseTable {
  static constexpr std::array<std::string_view, 5> kNames = {"preparing", "download", "ending",
                                                             "upload", "done"};
};
using Phase = KnownName<PhaseTable>;

}  // namespace ploz
