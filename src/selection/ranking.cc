#include "selection/ranking.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/number_text.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/trace_log.h"

namespace ploz {

namespace {
constexpr size_t kChartServers = 12;
}  // namespace

void cleanTable(PlozAppRuntime& R) {
  auto& servers = R.APIServerlist.Servers;
  std::erase_if(servers,
                [](const APIServer& s) { return std::isnan(s.AvgPing) || s.AvgPing == 0; });
}

bool ByPing(const APIServer& a, const APIServer& b) {
  return a.AvgPing < b.AvgPing;
}

void createVirtualservercombinations(PlozAppRuntime& R) {
  // The probes may have been HTTP requests; the title stays what the service knows.
  LogAdd(R, "Table of Servers by ICMP Ping ");
  const std::string port = ":" + std::to_string(GetSettings().TestPort);
  auto& plan = R.APIServerlist.VirtualServers;
  for (const APIServer& s : R.APIServerlist.Servers) {
    std::string avg = FloattoString(s.AvgPing);
    TraceInfo("ploz", "createVirtualservercombinations",
              "Server : " + s.Long_addr + " - Ping : " + avg);
    LogAdd(R, "Server : " + s.Long_addr + " - AvgPing : " + avg);
    std::string all = "Server : " + s.Long_addr + " - AllPings : ";
    for (double p : s.Pings) all += FloattoString(p) + " ";
    LogAdd(R, all);
    const int64_t maxDownStreamsPerServer = ParseDecimal(R.Flags().DownloadStreamsPerServer);
    for (const std::string& address : s.IpList) {
      for (int64_t k = 0; k < maxDownStreamsPerServer; ++k) {
        plan.push_back(VirtualServer{address + port, s.AvgPing, s.Id, {}, s.Long_addr});
      }
    }
  }
}

void storePingData(PlozAppRuntime& R) {
  const auto& servers = R.APIServerlist.Servers;
  const auto& plan = R.APIServerlist.VirtualServers;
  if (servers.empty()) {
    HandleError(R, pingStoreError, kFatal);
    return;
  }
  AddtoResults(R, "Ping_Addr", servers.front().Long_addr);
  if (plan.empty()) {
    HandleError(R, pingStoreError, kFatal);
    return;
  }
  AddtoResults(R, "Ping", plan.front().Ping);
  AddtoResults(R, "Ping_Max", plan.back().Ping);

  std::vector<std::vector<double>> chart;
  std::vector<std::string> locations, rids;
  for (size_t i = 0; i < servers.size() && i < kChartServers; ++i) {
    chart.push_back(servers[i].Pings);
    locations.push_back(servers[i].Long_addr);
    rids.push_back(std::to_string(servers[i].Id));
  }
  AddtoResults(R, "ping_chart_ms", std::move(chart));
  AddtoResults(R, "ping_servers_locations", std::move(locations));
  AddtoResults(R, "ping_servers_rids", std::move(rids));
}

}  // namespace ploz
