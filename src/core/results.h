// Results record of one test and the keyed access to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/names.h"

namespace ploz {

struct PlozAppRuntime;

struct PlozBBP {
  double ping = 0;
  std::string phase;
};

struct TestResults {
  std::atomic<uint64_t> Upload{0};
  std::atomic<uint64_t> Download{0};
  std::string UploadStr;
  std::string DownloadStr;
  std::vector<double> UpValues;
  std::vector<double> DownValues;
  double Ping = 0;
  double Ping_Max = 0;
  std::string Ping_Addr;
  std::string URL;
  std::vector<std::vector<double>> ping_chart_ms;
  std::vector<std::string> ping_servers_locations;
  std::vector<std::string> ping_servers_rids;
  std::vector<PlozBBP> BufferbloatPings;
  std::atomic<uint64_t> up_bytes{0};
  std::atomic<uint64_t> down_bytes{0};
};

using ResultValue = std::variant<double, std::string, std::vector<std::vector<double>>,
                                 std::vector<std::string>, PlozBBP>;

// Stores data under key T (replacing a field or appending to a list); a
// value of the wrong type for the key is ignored.
void AddtoResults(PlozAppRuntime& R, ResultKey T, const ResultValue& data);

// The text form of one value of R by key.
std::string GetTestData(PlozAppRuntime& R, TestDataKey key);

}  // namespace ploz
