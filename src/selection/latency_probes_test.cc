#include "selection/latency_probes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/number_text.h"
#include "core/measurement_log_testing.h"
#include "core/runtime.h"
#include "platform/icmp_echo_testing-linux.h"
#include "platform/thread_limit_testing.h"

namespace ploz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PlozAppRuntime& WithServers(std::vector<std::vector<std::string>> addressLists) {
  PlozAppRuntime& R = NewRuntime();
  R.MODE = "DAEMON";
  for (auto& ips : addressLists) {
    APIServer s;
    s.IpList = std::move(ips);
    R.APIServerlist.Servers.push_back(std::move(s));
  }
  return R;
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return round(sum / static_cast<double>(v.size()), 2);
}

// Samples keep the service's rounding, except that a real reply never comes
// out as the zero of a server that did not answer.
TEST(LatencyProbesTest, PingSamplesRoundToHundredthsButNeverToZero) {
  const struct {
    std::chrono::nanoseconds rtt;
    double ms;
  } cases[] = {
      {1ns, 0.01},      {4us, 0.01},   {9999ns, 0.01},    {14us, 0.01},
      {456789ns, 0.45}, {1500us, 1.5}, {2345678ns, 2.35}, {12s, 12000},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(PingSampleMs(c.rtt), c.ms) << c.rtt.count() << " ns";
  }
}

// IPv4 and IPv6 addresses alike, mixed in one server and one pass; an
// address two servers share samples both.
TEST(LatencyProbesTest, FourIcmpPassesSampleEveryAddressAndAverageEachServer) {
  REQUIRE_ROOT();
  const std::vector<std::vector<std::vector<std::string>>> lists = {
      {{"127.0.0.2", "127.0.0.3"}, {"127.0.0.4"}},
      {{"127.0.0.2", "::1"}, {"::1"}},
  };
  for (const auto& list : lists) {
    IN_NETWORK(true, {
      SCOPED_TRACE(list[1][0]);
      PlozAppRuntime& R = WithServers(list);
      testing::internal::CaptureStdout();
      EXPECT_EQ(PerformICMPPings(R), std::nullopt);
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "\rSelecting nearest servers.\rSelecting nearest servers..\rSelecting nearest "
                "servers...\rSelecting nearest servers....\n");
      const auto& s = R.APIServerlist.Servers;
      ASSERT_EQ(s[0].Pings.size(), 8u);
      ASSERT_EQ(s[1].Pings.size(), 4u);
      for (const APIServer& server : s) {
        // A loopback echo can return within 10 us; it still samples 0.01 ms.
        // Samples are whole hundredths. round() itself is no test of that:
        // 0.29 * 100 is 28.999..., which it floors to 0.28.
        for (double p : server.Pings) {
          EXPECT_GE(p, 0.01);
          EXPECT_LT(p, 4000);
          EXPECT_NEAR(p * 100, std::nearbyint(p * 100), 1e-6) << p;
        }
        EXPECT_EQ(server.AvgPing, Mean(server.Pings));
      }
      std::vector<std::string> pass = {"Performing ICMP ping to 2 servers", "ICMP Pings complete"};
      std::vector<std::string> want;
      for (int n = 0; n < 4; ++n) want.insert(want.end(), pass.begin(), pass.end());
      EXPECT_EQ(LogMessages(R), want);
      EXPECT_FALSE(R.FatalError.load());
    });
  }
}

TEST(LatencyProbesTest, ServerThatNeverAnswersKeepsNoSampleAndNoAverage) {
  REQUIRE_ROOT();
  IN_NETWORK(false, {
    PlozAppRuntime& R = WithServers({{"127.0.0.2"}});
    auto start = Clock::now();
    EXPECT_EQ(IcmpPingStage(R), std::nullopt);
    EXPECT_GE(Clock::now() - start, 4s);
    EXPECT_TRUE(R.APIServerlist.Servers[0].Pings.empty());
    EXPECT_TRUE(std::isnan(R.APIServerlist.Servers[0].AvgPing));
  });
}

TEST(LatencyProbesTest, AnotherRunsReplyFinishesTheProbeWithoutASample) {
  REQUIRE_ROOT();
  IN_NETWORK(false, {
    icmptest::Sniffer sniff;
    ASSERT_TRUE(sniff.ok());
    PlozAppRuntime& R = WithServers({{"127.0.0.5"}});
    auto start = Clock::now();
    std::thread pass([&] { EXPECT_EQ(IcmpPingStage(R), std::nullopt); });
    auto req = sniff.NextRequestTo(icmptest::Addr("127.0.0.5"), 1000ms);
    if (req) {
      icmptest::InjectIcmp(icmptest::Addr("127.0.0.5"), req->src, 0, req->id ^ 0x8000, req->seq,
                           req->payload);
    }
    pass.join();
    ASSERT_TRUE(req);
    EXPECT_LT(Clock::now() - start, 3s);  // not the 4 s of a silent address
    EXPECT_TRUE(R.APIServerlist.Servers[0].Pings.empty());
    EXPECT_TRUE(std::isnan(R.APIServerlist.Servers[0].AvgPing));
  });
}

// One echo run per pass: a pass over far more addresses than the process
// has descriptors to spare still samples every one (none of the replies,
// which all arrive at once, is dropped), and ends at the last reply.
TEST(LatencyProbesTest, IcmpPassOverManyAddressesNeedsOneSocket) {
  REQUIRE_ROOT();
  IN_NETWORK(true, {
    std::vector<std::vector<std::string>> lists;
    for (int n = 0; n < 1000; ++n) {
      lists.push_back({"127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250)});
    }
    lists.push_back({"127.0.1.1"});  // the same address for two servers
    PlozAppRuntime& R = WithServers(lists);
    testing::internal::CaptureStdout();
    Clock::duration took{};
    {
      icmptest::FewDescriptors few(16);
      auto start = Clock::now();
      EXPECT_EQ(IcmpPingStage(R), std::nullopt);
      took = Clock::now() - start;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(R.FatalError.load());
    for (const APIServer& s : R.APIServerlist.Servers) EXPECT_EQ(s.Pings.size(), 1u);
    EXPECT_LT(took, 3s);  // not the 4 s a probe once waited after its reply
  });
}

TEST(LatencyProbesTest, IcmpPassOutOfDescriptorsSaysSoNotRootRights) {
  REQUIRE_ROOT();
  IN_NETWORK(true, {
    PlozAppRuntime& R = WithServers({{"127.0.0.2"}, {"127.0.0.3"}});
    std::optional<Error> err;
    {
      icmptest::FewDescriptors none(0);
      err = IcmpPingStage(R);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "Unable to perform ICMP Ping: socket ip4:icmp: Too many open files");
  });
}

TEST(LatencyProbesTest, RootCheckNeedsAnAnswerAndRawSocketRights) {
  REQUIRE_ROOT();
  for (bool answer : {true, false}) {
    IN_NETWORK(answer, {
      // Both families in one check; each answers, or neither does.
      PlozAppRuntime& R = WithServers({{"::1", "127.0.0.2"}, {"127.0.0.3"}});
      auto start = Clock::now();
      EXPECT_EQ(isUserRoot(R), answer);
      EXPECT_EQ(R.isRoot.load(), answer);
      EXPECT_LT(Clock::now() - start, 2s);
    });
  }
  IN_NETWORK(true, {
    PlozAppRuntime& R = WithServers({{"127.0.0.2"}});
    R.isRoot.store(true);
    std::string why;
    bool ran = icmptest::RunWithoutRawSockets([&] { EXPECT_FALSE(isUserRoot(R)); }, &why);
    EXPECT_TRUE(ran) << why;
    EXPECT_FALSE(R.isRoot.load());
  });
}

TEST(LatencyProbesTest, IcmpProbeWithoutRawSocketsIsFatalAndThePassStillEnds) {
  PlozAppRuntime& R = WithServers({{"127.0.0.2"}, {"127.0.0.3"}});
  auto pass = [&] {
    testing::internal::CaptureStdout();
    std::optional<Error> err = IcmpPingStage(R);
    return testing::internal::GetCapturedStdout() + (err ? err->message() : "(no error)");
  };
  std::string out;
  if (icmptest::IsRoot()) {
    // In a network whose datagram ICMP sockets admit no group.
    IN_NETWORK(true, {
      std::string why;
      ASSERT_TRUE(icmptest::SetPingGroupRange(1, 0, &why)) << why;
      if (!icmptest::RunWithoutRawSockets([&] { out = pass(); }, &why)) GTEST_SKIP() << why;
    });
  } else if (icmptest::DatagramIcmpOpens()) {
    GTEST_SKIP() << "this network's ping_group_range admits this user: ICMP works here";
  } else {
    out = pass();
  }
  // Nothing printed here: the step reports the pass's one error.
  EXPECT_EQ(out, "Unable to perform ICMP Ping. Please run this application with root priveleges.");
  EXPECT_FALSE(R.FatalError.load());
  EXPECT_EQ(LogMessages(R), (std::vector<std::string>{"Performing ICMP ping to 2 servers"}));
}

// An HTTP probe whose thread cannot be started (a limit on processes) fails
// as a probe whose request failed: the pass's fatal error, never an abort.
// The limit needs a child process of its own.
TEST(LatencyProbesDeathTest, HttpProbeThatCannotStartIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PlozAppRuntime& R = NewRuntime();
  APIServer s;
  s.IpList = {"127.0.0.2"};
  R.APIServerlist.Servers.push_back(s);
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the report goes to standard output
        fixture::ForbidNewThreads();
        std::optional<Error> err = HttpPingStage(R);
        std::printf("%s\n", err ? err->message().c_str() : "no error");
        std::fflush(stdout);
        // Without exit's handlers: the leak check at exit cannot start its thread here.
        std::_Exit(err ? 1 : 0);
      },
      testing::ExitedWithCode(1),
      "^Probe of 127.0.0.2: Unable to start a thread: Resource temporarily "
      "unavailable\n$");
}

}  // namespace
}  // namespace ploz
