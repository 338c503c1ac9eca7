/*
 * Runs the ranking functions on hand-made server lists, with no network and no probes, and checks
 * the server order, the stream plan, the stored results and the log. Most tests go through Ranked,
 * which drops unmeasured servers, sorts the rest, builds the plan and stores the results, in that
 * order. The error of the last step lands in the file-wide rankingError, which the next Ranked
 * call overwrites, so a test reads it before ranking again.
 */
#include "selection/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/measurement_log_testing.h"
#include "core/runtime.h"
#include "core/settings.h"

namespace ploz {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The average is taken as given and not worked out from pings, so a test can pair any average with
// any samples.
APIServer Server(std::string name, double avg, std::vector<std::string> ips,
                 std::vector<double> pings = {}, int64_t id = 0) {
  APIServer s;
  s.Long_addr = std::move(name);
  s.AvgPing = avg;
  s.IpList = std::move(ips);
  s.Pings = std::move(pings);
  s.Id = id;
  return s;
}

// What the step does after the probes; the error it would report is kept
// in rankingError.
std::optional<Error> rankingError;

// Unless told otherwise, more streams than any plan here has entries.
PlozAppRuntime& Ranked(std::vector<APIServer> servers, std::string perServer,
                       std::string down = "100", std::string up = "4", std::string total = "X") {
  PlozAppRuntime& R = NewRuntime();
  R.Flags().DownloadStreamsPerServer = std::move(perServer);
  R.Flags().DownloadStreams = std::move(down);
  R.Flags().UploadStreams = std::move(up);
  // With "X" here the plan limit is the larger of down and up; any other text replaces both of
  // them.
  R.Flags().TotalStreams = std::move(total);
  R.APIServerlist.Servers = std::move(servers);
  // Must come before the sort: NaN compares false with everything, so ByPing would not be a valid
  // ordering for std::sort while such averages are in the list.
  cleanTable(R);
  std::sort(R.APIServerlist.Servers.begin(), R.APIServerlist.Servers.end(), ByPing);
  // Needs the sorted list, because the plan copies its order and storePingData takes the nearest
  // ping from the plan's first entry.
  createVirtualservercombinations(R);
  rankingError = storePingData(R);
  return R;
}

const std::string& Port() {
  static const std::string port = ":" + std::to_string(GetSettings().TestPort);
  return port;
}

// Two servers with two addresses and two slots each give 2 x 2 x 2 = 8 entries, well under the
// limit of 100 streams, so the whole plan is built. C has no average and must leave no trace in
// the plan, the results or the log.
TEST(RankingTest, PlanRunsNearestServerFirstThenAddressThenSlot) {
  PlozAppRuntime& R = Ranked({Server("A", 30, {"127.0.0.2", "127.0.0.3"}, {29, 31}, 1),
                              Server("B", 10, {"127.0.0.4", "127.0.0.5"}, {10.5, 9.5}, 2),
                              Server("C", kNaN, {"127.0.0.6", "127.0.0.7"}, {}, 3)},
                             "2");
  EXPECT_EQ(rankingError, std::nullopt);
  ASSERT_EQ(R.APIServerlist.Servers.size(), 2u);
  EXPECT_EQ(R.APIServerlist.Servers[0].Long_addr, "B");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"127.0.0.4", "B"}, {"127.0.0.4", "B"}, {"127.0.0.5", "B"}, {"127.0.0.5", "B"},
      {"127.0.0.2", "A"}, {"127.0.0.2", "A"}, {"127.0.0.3", "A"}, {"127.0.0.3", "A"}};
  const auto& plan = R.APIServerlist.VirtualServers;
  ASSERT_EQ(plan.size(), want.size());
  for (size_t n = 0; n < want.size(); ++n) {
    EXPECT_EQ(plan[n].Server, want[n].first + Port()) << n;
    EXPECT_EQ(plan[n].Long_addr, want[n].second) << n;
    EXPECT_EQ(plan[n].Ping, want[n].second == "B" ? 10 : 30) << n;
    EXPECT_TRUE(plan[n].Speeds.empty());
  }

  EXPECT_EQ(R.Results.Ping, 10);
  // Taken from the last ranked server that has an address, here A.
  EXPECT_EQ(R.Results.Ping_Max, 30);
  EXPECT_EQ(R.Results.Ping_Addr, "B");
  EXPECT_EQ(R.Results.ping_chart_ms, (std::vector<std::vector<double>>{{10.5, 9.5}, {29, 31}}));
  EXPECT_EQ(R.Results.ping_servers_locations, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(R.Results.ping_servers_rids, (std::vector<std::string>{"2", "1"}));

  // Each sample is followed by a space, so the AllPings lines end in one.
  EXPECT_EQ(LogMessages(R), (std::vector<std::string>{
                                "Table of Servers by ICMP Ping ",
                                "Server : B - AvgPing : 10",
                                "Server : B - AllPings : 10.5 9.5 ",
                                "Server : A - AvgPing : 30",
                                "Server : A - AllPings : 29 31 ",
                            }));
}

TEST(RankingTest, PlanEntriesBracketIPv6LiteralsBeforeThePort) {
  const std::string port = std::to_string(GetSettings().TestPort);
  PlozAppRuntime& R =
      Ranked({Server("A", 5, {"2001:db8::1", "198.18.0.1", "speed.example"}, {5}, 1)}, "1");
  const auto& plan = R.APIServerlist.VirtualServers;
  ASSERT_EQ(plan.size(), 3u);
  // Without the brackets the port could not be told from the last group of the address.
  EXPECT_EQ(plan[0].Server, "[2001:db8::1]:" + port);
  EXPECT_EQ(plan[1].Server, "198.18.0.1:" + port);
  EXPECT_EQ(plan[2].Server, "speed.example:" + port);
}

TEST(RankingTest, CleanTableDropsUnmeasuredAndZeroServersKeepingOrder) {
  PlozAppRuntime& R = NewRuntime();
  R.APIServerlist.Servers = {Server("a", 0, {"x"}),    Server("b", 5, {"x"}),
                             Server("c", kNaN, {"x"}), Server("d", kNaN, {"x"}),
                             Server("e", 3, {"x"}),    Server("f", 0, {"x"})};
  cleanTable(R);
  std::vector<std::string> left;
  for (const APIServer& s : R.APIServerlist.Servers) left.push_back(s.Long_addr);
  // "b" stays ahead of "e" although 5 is the slower average: cleanTable only removes, and ordering
  // is left to the sort.
  EXPECT_EQ(left, (std::vector<std::string>{"b", "e"}));
}

// The plan limit is never below one entry, but it is only a ceiling: when the per-server count
// yields no slot, the loop adds nothing and the plan stays empty.
TEST(RankingTest, NoStreamSlotsMeansNoPlanAndAFatalReport) {
  for (const char* perServer : {"0", "-1", "three", ""}) {
    testing::internal::CaptureStdout();
    PlozAppRuntime& R = Ranked({Server("A", 12.5, {"127.0.0.2"}, {12.5})}, perServer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << perServer;
    EXPECT_EQ(rankingError, pingStoreError) << perServer;
    EXPECT_TRUE(R.APIServerlist.VirtualServers.empty());
    // The nearest server is named before the plan is found empty; nothing else is stored.
    EXPECT_EQ(R.Results.Ping_Addr, "A");
    // storePingData returns as soon as it finds the plan empty, so the ping keeps its initial
    // value although the server averaged 12.5.
    EXPECT_EQ(R.Results.Ping, 0);
    EXPECT_TRUE(R.Results.ping_chart_ms.empty());
  }
}

TEST(RankingTest, NoServerLeftIsAFatalReportWithNothingStored) {
  testing::internal::CaptureStdout();
  PlozAppRuntime& R =
      Ranked({Server("A", kNaN, {"127.0.0.2"}), Server("B", 0, {"127.0.0.3"})}, "3");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(rankingError, pingStoreError);
  EXPECT_TRUE(R.APIServerlist.Servers.empty());
  EXPECT_TRUE(R.APIServerlist.VirtualServers.empty());
  EXPECT_EQ(R.Results.Ping_Addr, "");
}

TEST(RankingTest, LatencyListsHoldTheTwelveNearest) {
  std::vector<APIServer> servers;
  // Added farthest first, so the expected lists come out right only if the sort runs before the
  // cut to twelve.
  for (int n = 15; n >= 1; --n) {
    servers.push_back(
        Server("S" + std::to_string(n), n, {"127.0.0." + std::to_string(n)}, {double(n)}, 100 + n));
  }
  PlozAppRuntime& R = Ranked(std::move(servers), "1");
  ASSERT_EQ(R.Results.ping_chart_ms.size(), 12u);
  ASSERT_EQ(R.Results.ping_servers_locations.size(), 12u);
  ASSERT_EQ(R.Results.ping_servers_rids.size(), 12u);
  EXPECT_EQ(R.Results.ping_servers_locations.front(), "S1");
  EXPECT_EQ(R.Results.ping_servers_locations.back(), "S12");
  // Ids are 100 + n, so the twelfth nearest server, S12, has id 112.
  EXPECT_EQ(R.Results.ping_servers_rids.back(), "112");
  EXPECT_EQ(R.Results.ping_chart_ms.back(), std::vector<double>{12});
  // The farthest of all 15 still bounds the plan.
  EXPECT_EQ(R.Results.Ping_Max, 15);
  // The cut to twelve applies to the lists alone; one address and one slot for each of 15 servers
  // still give 15 entries.
  EXPECT_EQ(R.APIServerlist.VirtualServers.size(), 15u);
}

// Stream n takes entry n, so only as many entries as the larger stream
// count are built; a huge per-server count once built hundreds of millions.
TEST(RankingTest, PlanStopsWhereTheStreamsStop) {
  struct Case {
    const char *perServer, *down, *up, *total;
    size_t entries;
  };
  // The entry count is the smaller of the full plan and the stream limit. For 6 down and 4 up the
  // limit is 6, while a total of 9 overrides both. In the last row the total of 0 replaces -5 and
  // 4 and is then raised to 1.
  const Case cases[] = {
      {"1000000", "6", "4", "X", 6},
      {"1000000", "3", "7", "X", 7},
      {"1000000", "6", "4", "9", 9},
      {"1000000", "99999999999", "4", "X", static_cast<size_t>(kMaxStreams)},
      {"2", "100", "4", "X", 6},  // the whole plan: 3 addresses x 2
      {"2", "0", "0", "X", 1},    // the buffer-bloat probe still needs the first entry
      {"2", "-5", "4", "0", 1},
  };
  for (const Case& c : cases) {
    PlozAppRuntime& R = Ranked({Server("far", 40, {"127.0.0.4"}, {40}),
                                Server("near", 10, {"127.0.0.2", "127.0.0.3"}, {10})},
                               c.perServer, c.down, c.up, c.total);
    const auto& plan = R.APIServerlist.VirtualServers;
    const std::string label = std::string(c.perServer) + "/" + c.down + "/" + c.up + "/" + c.total;
    EXPECT_EQ(rankingError, std::nullopt) << label;
    ASSERT_EQ(plan.size(), c.entries) << label;
    // The nearest server's first address leads the plan even when the limit leaves room for a
    // single entry.
    EXPECT_EQ(plan.front().Server, "127.0.0.2" + Port()) << label;
    EXPECT_EQ(R.Results.Ping, 10) << label;
    // Still the farthest server's average, whether or not its entries were built.
    EXPECT_EQ(R.Results.Ping_Max, 40) << label;
  }
}

// The port is appended even to an address that already ends in one, so the third entry carries
// two.
TEST(RankingTest, EveryPlanEntryTargetsTheTestPortWhateverTheAddress) {
  PlozAppRuntime& R = Ranked({Server("A", 1, {"", "host.example", "127.0.0.2:81"}, {1})}, "1");
  const auto& plan = R.APIServerlist.VirtualServers;
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].Server, Port());
  EXPECT_EQ(plan[1].Server, "host.example" + Port());
  EXPECT_EQ(plan[2].Server, "127.0.0.2:81" + Port());
}

}  // namespace
}  // namespace ploz
