#include "selection/ranking.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/number_text.h"
#include "core/errors.h"
#include "core/measurement_log.h"
#include "core/runtime.h"
#include "core/server_address.h"
#include "core/settings.h"
#include "core/trace_log.h"

namespace ploz {

namespace {
constexpr size_t kChartServers = 12;

// Stream n of a transfer test takes plan entry n, so entries past the
// larger of the two tests' stream counts are never read. The first entry
// is always built: the buffer-bloat probe and the results read it even
// when no stream runs.
int64_t UsablePlanEntries(PlozAppRuntime& R) {
  const UserFlags& f = R.Flags();
  int64_t down = 0, up = 0;
  if (f.TotalStreams != "X") {
    down = up = ParseDecimal(f.TotalStreams);
  } else {
    down = ParseDecimal(f.DownloadStreams);
    up = ParseDecimal(R.UploadStreamsNow());
  }
  return std::clamp<int64_t>(std::max(down, up), 1, kMaxStreams);
}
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
  const int port = GetSettings().TestPort;
  auto& plan = R.APIServerlist.VirtualServers;
  const size_t usable = static_cast<size_t>(UsablePlanEntries(R));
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
      for (int64_t k = 0; k < maxDownStreamsPerServer && plan.size() < usable; ++k) {
        plan.push_back(
            VirtualServer{JoinHostPort(address, port), s.AvgPing, s.Id, {}, s.Long_addr});
      }
    }
  }
}

std::optional<Error> storePingData(PlozAppRuntime& R) {
  const auto& servers = R.APIServerlist.Servers;
  const auto& plan = R.APIServerlist.VirtualServers;
  if (servers.empty()) return pingStoreError;
  AddtoResults(R, "Ping_Addr", servers.front().Long_addr);
  if (plan.empty()) return pingStoreError;
  AddtoResults(R, "Ping", plan.front().Ping);
  // The farthest server with an address: the last entry of the whole plan,
  // which is only built as far as the streams reach.
  double farthest = plan.back().Ping;
  for (auto s = servers.rbegin(); s != servers.rend(); ++s) {
    if (!s->IpList.empty()) {
      farthest = s->AvgPing;
      break;
    }
  }
  AddtoResults(R, "Ping_Max", farthest);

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
  return std::nullopt;
}

}  // namespace ploz
