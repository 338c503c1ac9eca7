// Two hosts on one machine: a server and a client network namespace joined
// by a veth pair (MTU 1500), each with loopback up and one IPv4 and one IPv6
// address from the documentation and benchmarking ranges. Or, with a Line,
// joined through a third namespace where vde's wirefilter delays both
// directions, with a tbf bottleneck on each host's egress. Asked for, a
// third host, a branch with test servers of its own, joins the directly
// joined pair: then each of client and branch has a veth pair to a bridge
// in the server namespace, which holds the server's addresses, so that
// every host reaches the others directly.
#pragma once

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// A line between the hosts: the round trip the filter adds, and the rate
// and queue (in ms of the rate) of the bottleneck on each host's egress.
struct Line {
  int roundTripMs = 0;
  int mbit = 0;
  int queueMs = 100;
  // What the line can carry at all, in bits per second of TCP payload: the
  // rate less each full frame's headers.
  double PayloadBps(bool ipv6) const;
};

class TwoHosts {
 public:
  static constexpr const char* kServer4 = "198.18.0.1";
  static constexpr const char* kClient4 = "198.18.0.2";
  static constexpr const char* kServer6 = "2001:db8::1";
  static constexpr const char* kClient6 = "2001:db8::2";
  static constexpr const char* kBranch4 = "198.18.0.3";
  static constexpr const char* kBranch6 = "2001:db8::3";

  // Makes the namespaces and the links. When that cannot be done here (not
  // root, no "ip netns"), nothing is left behind and skipReason() says why.
  explicit TwoHosts(bool withBranch = false);
  // The same hosts joined through a line instead (needs vde_switch and
  // wirefilter, which scripts/setup installs).
  explicit TwoHosts(const Line& line);
  // Ends the line's processes and removes the namespaces, and the links
  // with them.
  ~TwoHosts();
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;

  const std::string& skipReason() const { return skipReason_; }
  // Why the hosts could not be made although namespaces work here; empty
  // once both are up.
  const std::string& setupError() const { return setupError_; }
  const std::string& serverNamespace() const { return server_; }
  const std::string& clientNamespace() const { return client_; }
  // The veth end in the client namespace.
  const std::string& clientLink() const { return clientLink_; }

  // A launcher that runs a command in one of the namespaces.
  std::vector<std::string> OnServer() const;
  std::vector<std::string> OnClient() const;
  std::vector<std::string> OnBranch() const;
  // Runs path with args (and env entries "NAME=value") in the client namespace.
  ProcessResult RunOnClient(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {},
                            std::chrono::seconds timeout = std::chrono::seconds(120),
                            const std::string& cwd = "") const;
  // Bytes the client's link has received so far; -1 when unreadable.
  long long ClientReceivedBytes() const;

 private:
  // Runs "ip" with args (in the namespace ns unless empty); false, with
  // setupError_ set, on failure.
  bool Ip(const std::string& ns, std::vector<std::string> args);
  void MakeHosts();
  void JoinDirectly();
  void AddBranch();
  void JoinThrough(const Line& line);

  std::string server_, client_, branch_, line_, serverLink_, clientLink_;
  std::string skipReason_, setupError_;
  TempDir lineDir_;  // the switch's socket and the processes' ids
};

// One host of its own: a network namespace with loopback up and nothing
// else. A new namespace's net.ipv4.ping_group_range is "1 0", so no group
// may open datagram ICMP sockets there, whatever the machine's own allows.
class OwnHost {
 public:
  // Makes the namespace; when that cannot be done here (not root, no
  // "ip netns"), skipReason() says why and setupError() why it failed
  // although namespaces work.
  OwnHost();
  ~OwnHost();
  OwnHost(const OwnHost&) = delete;
  OwnHost& operator=(const OwnHost&) = delete;

  const std::string& skipReason() const { return skipReason_; }
  const std::string& setupError() const { return setupError_; }
  // A launcher that runs a command in the namespace.
  std::vector<std::string> Launcher() const;

 private:
  std::string ns_, skipReason_, setupError_;
};

}  // namespace e2e
