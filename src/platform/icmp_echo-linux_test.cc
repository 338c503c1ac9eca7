#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/icmp_echo.h"
#include "platform/icmp_echo_testing-linux.h"

namespace ploz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
  // Holds the spelling passed in addresses, not a normalized form, so two spellings of one address
  // show up as two entries.
  std::string address;
  std::chrono::nanoseconds rtt;
};

// What one run reported, in order; read by the test once the run is over.
struct Record {
  Mutex mu;
  std::vector<Seen> replies GUARDED_BY(mu);
  int idles GUARDED_BY(mu) = 0;
  bool replyAfterIdle GUARDED_BY(mu) = false;

  EchoRun Make(std::vector<std::string> addresses, std::chrono::milliseconds wait) {
    EchoRun run;
    run.addresses = std::move(addresses);
    run.MaxWait = wait;
    run.OnReply = [this](const std::string& a, std::chrono::nanoseconds rtt) {
      MutexLock lock(mu);
      if (idles > 0) replyAfterIdle = true;
      replies.push_back({a, rtt});
    };
    run.OnIdle = [this] {
      MutexLock lock(mu);
      ++idles;
    };
    return run;
  }
};

// Each address answered once, under the name it was given, with a time
// inside the wait, and the run ended at the last reply (no idle call).
void ExpectEveryAddressAnsweredInTime(Record& rec, const std::vector<std::string>& addresses) {
  std::multiset<std::string> who;
  for (const Seen& s : rec.replies) {
    who.insert(s.address);
    EXPECT_GT(s.rtt, 0ns) << s.address;
    EXPECT_LT(s.rtt, 1500ms) << s.address;
  }
  EXPECT_EQ(who, std::multiset<std::string>(addresses.begin(), addresses.end()));
  EXPECT_EQ(rec.idles, 0);
}

// One reply came from address, 50 ms or more after the request when it
// was to carry a time (a reply put on the wire by hand after a 50 ms wait)
// and with none when it belonged to another run; then the idle call.
void ExpectOneReplyThenIdle(Record& rec, const std::string& address, bool wantTime) {
  ASSERT_EQ(rec.replies.size(), 1u);
  EXPECT_EQ(rec.replies[0].address, address);
  if (wantTime) {
    EXPECT_GE(rec.replies[0].rtt, 50ms);
  } else {
    EXPECT_EQ(rec.replies[0].rtt, 0ns);
  }
  EXPECT_EQ(rec.idles, 1);
}

TEST(IcmpEchoTest, EveryAnsweringAddressReportsOnceThenIdleAfterTheWait) {
  REQUIRE_ROOT();
  // The braced body becomes a lambda run on a helper thread, so a failed ASSERT leaves only that
  // lambda. If the namespace cannot be set up, the test is skipped with the reason.
  IN_NETWORK(true, {
    Record rec;
    auto start = Clock::now();
    auto err = RunEcho(rec.Make({"127.0.0.2", "127.0.0.3"}, 300ms));
    auto took = Clock::now() - start;
    ASSERT_FALSE(err) << err->message();
    ASSERT_EQ(rec.replies.size(), 2u);
    std::set<std::string> who;
    for (const Seen& s : rec.replies) {
      // The set hides duplicates; it is the count of 2 checked before the loop that, together with
      // the set, shows each address reported exactly once.
      who.insert(s.address);
      // Zero is what RunEcho reports for a reply with a foreign identifier or sequence, so a
      // positive time shows that the run recognized its own reply and read the send time back.
      EXPECT_GT(s.rtt, 0ns) << s.address;
      EXPECT_LT(s.rtt, 300ms) << s.address;
    }
    EXPECT_EQ(who, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(rec.idles, 1);
    EXPECT_FALSE(rec.replyAfterIdle);
    EXPECT_GE(took, 300ms);
  });
}

TEST(IcmpEchoTest, AddressThatDoesNotAnswerGetsOnlyTheIdleCallback) {
  REQUIRE_ROOT();
  // Silence is not an error: the poll times out, the deadline passes, and RunEcho calls OnIdle and
  // returns no error.
  IN_NETWORK(false, {
    Record rec;
    auto start = Clock::now();
    auto err = RunEcho(rec.Make({"127.0.0.2"}, 300ms));
    auto took = Clock::now() - start;
    ASSERT_FALSE(err) << err->message();
    EXPECT_TRUE(rec.replies.empty());
    EXPECT_EQ(rec.idles, 1);
    EXPECT_GE(took, 300ms);
  });
}

// The run's requests are watched on the wire, then replies are put on the
// wire by hand: from a stranger, a request instead of a reply, replies that
// carry another run's identifier or sequence, and a second reply from an
// address that has already answered.
TEST(IcmpEchoTest, RepliesAreMatchedBySourceIdentifierAndSequence) {
  REQUIRE_ROOT();
  // The sniffer opens before the run starts so that the requests queue up on it. It discards
  // whatever does not match, so .5 must be awaited before .6; RunEcho sends in the byte order of
  // its address keys, which gives that order. Of the injected packets, .7 is no target and type 8
  // is no reply. The reply with id ^ 1 settles .5 at zero time, so the exact match after it is
  // ignored. The reply from .6 has no payload and still counts, because the payload length is
  // checked only when identifier and sequence both match.
  IN_NETWORK(false, {
    icmptest::Sniffer sniff;
    ASSERT_TRUE(sniff.ok());
    Record rec;
    auto before = Clock::now();
    std::optional<Error> err;
    std::thread run([&] { err = RunEcho(rec.Make({"127.0.0.5", "127.0.0.6"}, 1500ms)); });
    auto reqA = sniff.NextRequestTo(icmptest::Addr("127.0.0.5"), 1000ms);
    auto reqB = sniff.NextRequestTo(icmptest::Addr("127.0.0.6"), 1000ms);
    auto after = Clock::now();
    ASSERT_TRUE(reqA && reqB);

    // The request: valid checksum, one identifier and sequence for the run,
    // 8 bytes of payload holding the send time.
    EXPECT_TRUE(reqA->checksumOk);
    EXPECT_EQ(reqA->id, reqB->id);
    EXPECT_EQ(reqA->seq, reqB->seq);
    ASSERT_EQ(reqA->payload.size(), 8u);
    int64_t sent;
    std::memcpy(&sent, reqA->payload.data(), 8);
    EXPECT_GE(sent, before.time_since_epoch().count());
    EXPECT_LE(sent, after.time_since_epoch().count());

    in_addr_t me = reqA->src;
    uint16_t id = reqA->id, seq = reqA->seq;
    ASSERT_TRUE(icmptest::InjectIcmp(icmptest::Addr("127.0.0.7"), me, 0, id, seq,
                                     reqA->payload));  // not ours
    ASSERT_TRUE(icmptest::InjectIcmp(icmptest::Addr("127.0.0.5"), me, 8, id, seq,
                                     reqA->payload));  // not a reply
    ASSERT_TRUE(
        icmptest::InjectIcmp(icmptest::Addr("127.0.0.5"), me, 0, id ^ 1, seq, reqA->payload));
    ASSERT_TRUE(icmptest::InjectIcmp(icmptest::Addr("127.0.0.5"), me, 0, id, seq,
                                     reqA->payload));  // too late
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(icmptest::InjectIcmp(icmptest::Addr("127.0.0.6"), me, 0, id,
                                     static_cast<uint16_t>(seq + 1), {}));
    run.join();
    ASSERT_FALSE(err) << err->message();

    ASSERT_EQ(rec.replies.size(), 2u);
    EXPECT_EQ(rec.replies[0].address, "127.0.0.5");
    EXPECT_EQ(rec.replies[0].rtt, 0ns);
    EXPECT_EQ(rec.replies[1].address, "127.0.0.6");
    EXPECT_EQ(rec.replies[1].rtt, 0ns);
    EXPECT_EQ(rec.idles, 1);
  });
}

TEST(IcmpEchoTest, RoundTripIsReadBackFromTheReplyPayload) {
  REQUIRE_ROOT();
  // The forged time lies 200 ms before the real one, earlier than the run's start, so RunEcho
  // drops that reply without marking the address answered. The genuine payload, sent at least 100
  // ms later, can therefore still count, and its time must include that pause. The upper bound
  // allows 100 ms for the run's thread to pick up the reply.
  IN_NETWORK(false, {
    icmptest::Sniffer sniff;
    ASSERT_TRUE(sniff.ok());
    Record rec;
    std::thread run([&] { (void)RunEcho(rec.Make({"127.0.0.5"}, 1000ms)); });
    auto req = sniff.NextRequestTo(icmptest::Addr("127.0.0.5"), 800ms);
    ASSERT_TRUE(req);
    int64_t sent;
    std::memcpy(&sent, req->payload.data(), 8);
    // A send time from before the run began cannot be this run's.
    int64_t forged = sent - std::chrono::nanoseconds(200ms).count();
    std::vector<uint8_t> early(8);
    std::memcpy(early.data(), &forged, 8);
    ASSERT_TRUE(
        icmptest::InjectIcmp(icmptest::Addr("127.0.0.5"), req->src, 0, req->id, req->seq, early));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(icmptest::InjectIcmp(icmptest::Addr("127.0.0.5"), req->src, 0, req->id, req->seq,
                                     req->payload));
    auto injected = Clock::now();
    run.join();
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_GE(rec.replies[0].rtt, 100ms);
    EXPECT_LE(rec.replies[0].rtt,
              std::chrono::nanoseconds(injected.time_since_epoch().count() - sent) + 100ms);
  });
}

TEST(IcmpEchoTest, EveryRunDrawsItsOwnIdentifierAndSequence) {
  REQUIRE_ROOT();
  IN_NETWORK(false, {
    icmptest::Sniffer sniff;
    ASSERT_TRUE(sniff.ok());
    std::set<std::pair<uint16_t, uint16_t>> pairs;
    for (int i = 0; i < 4; ++i) {
      Record rec;
      // A new thread for each run also means a newly seeded generator, since Random16 keeps its
      // state per thread. Four random 32-bit pairs collide by chance only a few times in a
      // billion.
      std::thread run([&] { (void)RunEcho(rec.Make({"127.0.0.9"}, 50ms)); });
      auto req = sniff.NextRequestTo(icmptest::Addr("127.0.0.9"), 500ms);
      // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that
      // is still joinable would terminate the process.
      run.join();
      ASSERT_TRUE(req);
      pairs.insert({req->id, req->seq});
    }
    EXPECT_EQ(pairs.size(), 4u);
  });
}

// Without the right to raw sockets, and in a network whose datagram ICMP
// sockets admit no group, neither kind opens: the error is the raw socket's.
TEST(IcmpEchoTest, WithoutRawSocketRightsTheRunFailsAtListenAndCallsNothing) {
  REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> addresses;
    const char* want;
  } cases[] = {
      {{"127.0.0.2"}, "listen ip4:icmp 0.0.0.0: socket: Operation not permitted"},
      {{"::1"}, "listen ip6:ipv6-icmp [::]: socket: Operation not permitted"},
      {{"::1", "127.0.0.2"}, "listen ip4:icmp 0.0.0.0: socket: Operation not permitted"},
  };
  IN_NETWORK(true, {
    std::string why;
    ASSERT_TRUE(icmptest::SetPingGroupRange(1, 0, &why)) << why;
    for (const Case& c : cases) {
      Record rec;
      std::optional<Error> err;
      if (!icmptest::RunWithoutRawSockets([&] { err = RunEcho(rec.Make(c.addresses, 200ms)); },
                                          &why)) {
        GTEST_SKIP() << why;
      }
      ASSERT_TRUE(err);
      EXPECT_TRUE(IsListenError(*err)) << err->message();
      EXPECT_EQ(err->message(), c.want);
      EXPECT_TRUE(rec.replies.empty());
      EXPECT_EQ(rec.idles, 0);
    }
  });
}

// Without the right to raw sockets but in a group that the network's
// ping_group_range admits, the run goes out on datagram ICMP sockets, for
// both families; a range that ends just below the group refuses them.
TEST(IcmpEchoTest, DatagramSocketsServeWhenOnlyThePingGroupRangeAdmits) {
  REQUIRE_ROOT();
  const unsigned gid = getegid();
  struct Case {
    std::vector<std::string> addresses;
    bool admitted;
  } cases[] = {
      {{"127.0.0.2"}, true},  {{"::1"}, true},  {{"127.0.0.2", "::1", "127.0.0.3"}, true},
      {{"127.0.0.2"}, false}, {{"::1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.addresses) + (c.admitted ? " admitted" : " refused"));
    IN_NETWORK(true, {
      std::string why;
      const bool set = c.admitted ? icmptest::SetPingGroupRange(gid, gid, &why)
                                  : icmptest::SetPingGroupRange(gid + 1, gid + 10, &why);
      ASSERT_TRUE(set) << why;
      Record rec;
      std::optional<Error> err;
      EchoRun run = rec.Make(c.addresses, 2000ms);
      run.EndWhenAllAnswered = true;
      if (!icmptest::RunWithoutRawSockets([&] { err = RunEcho(run); }, &why)) {
        GTEST_SKIP() << why;
      }
      if (!c.admitted) {
        ASSERT_TRUE(err);
        EXPECT_TRUE(IsListenError(*err)) << err->message();
        EXPECT_TRUE(rec.replies.empty());
        return;
      }
      ASSERT_FALSE(err) << err->message();
      ExpectEveryAddressAnsweredInTime(rec, c.addresses);
    });
  }
}

// On a datagram socket the kernel writes its own identifier into the
// request and hands the socket only replies that carry it: the sequence
// and the sender tell this run's reply. Replies are put on the wire by
// hand: one from a stranger, one with another sequence, the right one.
TEST(IcmpEchoTest, DatagramRepliesAreMatchedBySenderAndSequence) {
  REQUIRE_ROOT();
  struct Case {
    bool otherSequence;
    bool wantTime;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    IN_NETWORK(false, {
      std::string why;
      ASSERT_TRUE(icmptest::SetPingGroupRange(getegid(), getegid(), &why)) << why;
      icmptest::Sniffer sniff;
      ASSERT_TRUE(sniff.ok());
      Record rec;
      std::optional<Error> err;
      bool started = false;
      std::thread run([&] {
        started = icmptest::RunWithoutRawSockets(
            [&] { err = RunEcho(rec.Make({"127.0.0.5"}, 1500ms)); }, &why);
      });
      auto req = sniff.NextRequestTo(icmptest::Addr("127.0.0.5"), 1000ms);
      if (req) {
        ASSERT_EQ(req->payload.size(), 8u);
        const in_addr_t me = req->src;
        // The kernel's identifier, as the request went out with it.
        ASSERT_TRUE(icmptest::InjectIcmp(icmptest::Addr("127.0.0.7"), me, 0, req->id, req->seq,
                                         req->payload));  // a stranger
        std::this_thread::sleep_for(50ms);
        const uint16_t seq = c.otherSequence ? static_cast<uint16_t>(req->seq + 1) : req->seq;
        ASSERT_TRUE(
            icmptest::InjectIcmp(icmptest::Addr("127.0.0.5"), me, 0, req->id, seq, req->payload));
      }
      run.join();
      if (!started) GTEST_SKIP() << why;
      ASSERT_TRUE(req);
      ASSERT_FALSE(err) << err->message();
      ExpectOneReplyThenIdle(rec, "127.0.0.5", c.wantTime);
    });
  }
}

TEST(IcmpEchoTest, EndWhenAllAnsweredReturnsAtTheLastReply) {
  REQUIRE_ROOT();
  IN_NETWORK(true, {
    Record rec;
    EchoRun run = rec.Make({"127.0.0.2", "127.0.0.3"}, 3000ms);
    run.EndWhenAllAnswered = true;
    auto start = Clock::now();
    auto err = RunEcho(run);
    EXPECT_FALSE(err) << err->message();
    EXPECT_LT(Clock::now() - start, 2s);  // not the 3 s wait
    EXPECT_EQ(rec.replies.size(), 2u);
    EXPECT_EQ(rec.idles, 0);
  });
  // With nobody answering, the answered count stays at 0 against 1 target, so the early return
  // never triggers and the run ends through OnIdle.
  IN_NETWORK(false, {
    Record rec;
    EchoRun run = rec.Make({"127.0.0.2"}, 300ms);
    run.EndWhenAllAnswered = true;
    auto start = Clock::now();
    EXPECT_FALSE(RunEcho(run));
    EXPECT_GE(Clock::now() - start, 300ms);  // a silent address still waits it out
    EXPECT_TRUE(rec.replies.empty());
    EXPECT_EQ(rec.idles, 1);
  });
}

// Rights would not help a process that is out of descriptors: the error
// says what is missing and is not the one of a missing right.
TEST(IcmpEchoTest, OutOfDescriptorsIsAnErrorOfItsOwn) {
  REQUIRE_ROOT();
  Record rec;
  std::optional<Error> err;
  {
    // With 0 spare, the soft limit itself becomes 0: open descriptors keep working, but every new
    // one is refused. The enclosing block restores the limit before the checks below run.
    icmptest::FewDescriptors none(0);
    err = RunEcho(rec.Make({"127.0.0.2"}, 200ms));
  }
  ASSERT_TRUE(err);
  EXPECT_FALSE(IsListenError(*err)) << err->message();
  EXPECT_TRUE(err->Is(ErrorCode::kOutOfResources));
  EXPECT_EQ(err->message(), "socket ip4:icmp: Too many open files");
  EXPECT_TRUE(rec.replies.empty());
  EXPECT_EQ(rec.idles, 0);
}

// A literal of the other family, or a name without an address in the
// run's family, fails the run; it is not a missing right.
TEST(IcmpEchoTest, AnAddressOutsideTheRunsFamilyFailsTheRunButNotAtListen) {
  // Needed although the failure is about addresses: RunEcho opens its sockets before it reports an
  // unresolved address, so without the right the listen error would come first.
  REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> addresses;
    AddressFamily family;
  } cases[] = {
      {{"127.0.0.2", "::1"}, AddressFamily::kIPv4},
      {{"::1", "127.0.0.2"}, AddressFamily::kIPv6},
      {{"127.0.0.2", "no-such-host.invalid"}, AddressFamily::kAny},
  };
  for (const Case& c : cases) {
    Record rec;
    EchoRun run = rec.Make(c.addresses, 200ms);
    run.family = c.family;
    auto err = RunEcho(run);
    // In each case the second address is the one that cannot resolve, and the first alone would
    // have worked. One bad address thus fails the whole run before anything is sent.
    ASSERT_TRUE(err) << c.addresses[1];
    EXPECT_FALSE(IsListenError(*err)) << err->message();
    EXPECT_NE(err->message().find("lookup " + c.addresses[1]), std::string::npos) << err->message();
    EXPECT_EQ(rec.idles, 0);
  }
}

// IPv4 and IPv6 addresses share one run: each family goes out on its own
// socket, and every address answers once, under the name it was given.
TEST(IcmpEchoTest, IPv4AndIPv6AnswerInOneRun) {
  REQUIRE_ROOT();
  IN_NETWORK(true, {
    struct Case {
      std::vector<std::string> addresses;
      AddressFamily family;
    } cases[] = {
        {{"::1"}, AddressFamily::kAny},
        {{"::1"}, AddressFamily::kIPv6},
        {{"127.0.0.2", "::1", "0:0::1"}, AddressFamily::kAny},
    };
    for (const Case& c : cases) {
      Record rec;
      EchoRun run = rec.Make(c.addresses, 2000ms);
      run.family = c.family;
      run.EndWhenAllAnswered = true;
      auto start = Clock::now();
      auto err = RunEcho(run);
      ASSERT_FALSE(err) << err->message();
      EXPECT_LT(Clock::now() - start, 1500ms) << c.addresses.size();
      ExpectEveryAddressAnsweredInTime(rec, c.addresses);
    }
  });
  IN_NETWORK(false, {
    Record rec;
    auto start = Clock::now();
    auto err = RunEcho(rec.Make({"::1"}, 300ms));
    ASSERT_FALSE(err) << err->message();
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_TRUE(rec.replies.empty());
    EXPECT_EQ(rec.idles, 1);
  });
}

// The ICMPv6 request carries the run's identifier, sequence and send time;
// a reply with another identifier settles the address with no time, and a
// reply that echoes the payload gives the time read back from it.
TEST(IcmpEchoTest, IPv6RepliesAreMatchedByIdentifierAndSequence) {
  REQUIRE_ROOT();
  struct Case {
    bool otherId;
    bool wantTime;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    IN_NETWORK(false, {
      icmptest::Sniffer6 sniff;
      ASSERT_TRUE(sniff.ok());
      Record rec;
      auto before = Clock::now();
      std::optional<Error> err;
      std::thread run([&] { err = RunEcho(rec.Make({"::1"}, 1500ms)); });
      auto req = sniff.NextRequest(1000ms);
      auto after = Clock::now();
      ASSERT_TRUE(req);
      ASSERT_EQ(req->payload.size(), 8u);
      int64_t sent;
      std::memcpy(&sent, req->payload.data(), 8);
      EXPECT_GE(sent, before.time_since_epoch().count());
      EXPECT_LE(sent, after.time_since_epoch().count());
      // A request, not a reply, is never taken for one.
      ASSERT_TRUE(icmptest::InjectIcmp6(128, req->id, req->seq, req->payload));
      std::this_thread::sleep_for(50ms);
      const uint16_t id = c.otherId ? static_cast<uint16_t>(req->id ^ 1) : req->id;
      ASSERT_TRUE(icmptest::InjectIcmp6(129, id, req->seq, req->payload));
      run.join();
      ASSERT_FALSE(err) << err->message();
      ExpectOneReplyThenIdle(rec, "::1", c.wantTime);
    });
  }
}

}  // namespace
}  // namespace ploz
