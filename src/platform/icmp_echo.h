// ICMP echo over raw ICMP and ICMPv6 sockets (root rights, CAP_NET_RAW), or,
// where those are refused, over the kernel's datagram ICMP sockets, which a
// process whose group the network namespace's net.ipv4.ping_group_range
// admits may open.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/ip_address.h"

namespace ploz {

// One echo run: one request to each address, then wait MaxWait.
struct EchoRun {
  // IPv4 or IPv6 literals or host names. IPv4 targets share one ICMP
  // socket and IPv6 targets one ICMPv6 socket; a family without a target
  // opens none.
  std::vector<std::string> addresses;
  // The family a host name is resolved in; a literal of the other family
  // does not resolve.
  AddressFamily family = AddressFamily::kAny;
  std::chrono::milliseconds MaxWait{1000};
  // Once per address, at its first reply. rtt is zero for a reply whose
  // identifier or sequence belongs to another run (on a datagram socket the
  // kernel owns the identifier, so the sequence and the sender tell).
  std::function<void(const std::string& address, std::chrono::nanoseconds rtt)> OnReply;
  // Once, when MaxWait has passed since the requests went out.
  std::function<void()> OnIdle;
  // Return as soon as every address has answered, without waiting out
  // MaxWait; OnIdle is then not called. A run holds its socket (a raw one
  // sees every echo reply of the host) until it returns.
  bool EndWhenAllAnswered = false;
};

// Runs the echo run to its end. Returns an error without calling any
// callback when neither kind of socket can be opened: for lack of rights its
// text (the raw socket's refusal) names the "listen" operation, and
// IsListenError tells it apart; when the process or system is out of
// descriptors or buffers it carries ErrorCode::kOutOfResources instead,
// since rights would not help.
[[nodiscard]] std::optional<Error> RunEcho(const EchoRun& run);
bool IsListenError(const Error& err);

}  // namespace ploz
