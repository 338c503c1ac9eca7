#include "e2e/two_hosts_testing.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

namespace e2e {
namespace {

const char kIp[] = "/usr/sbin/ip";

// Names unique to this process and this fixture, short enough for a link
// name (at most 15 bytes).
std::string Suffix() {
  // The process id separates concurrent processes and the counter separates fixtures within one.
  // With pid 4194304 and counter 99, "th-s4194304-99" is 14 bytes.
  static std::atomic<int> made{0};
  return std::to_string(getpid()) + "-" + std::to_string(made++ % 100);
}

std::string Failure(const std::string& what, const ProcessResult& r) {
  return what + " failed (status " + std::to_string(r.exitStatus) + "): " + r.err + r.out;
}

// Why namespaces cannot be made here (notRoot when not root); empty when
// they can.
std::string CannotMakeNamespaces(const char* notRoot) {
  if (!IsRoot()) return notRoot;
  if (access(kIp, X_OK) != 0) return std::string(kIp) + " is missing";
  return "";
}

// Adds namespace ns; false, with skip set, when ip netns is unusable here.
bool AddNamespace(std::string& ns, std::string* skip) {
  ProcessResult r = RunProcess(kIp, {"netns", "add", ns}, {}, std::chrono::seconds(30));
  if (r.exitStatus == 0) return true;
  *skip = "ip netns is not usable here: " + Failure("ip netns add " + ns, r);
  ns.clear();
  return false;
}

}  // namespace

OwnHost::OwnHost() {
  skipReason_ = CannotMakeNamespaces("a host of its own needs root (network namespaces)");
  if (!skipReason_.empty()) return;
  ns_ = "own-" + Suffix();
  if (!AddNamespace(ns_, &skipReason_)) return;
  ProcessResult r =
      RunProcess(kIp, {"-n", ns_, "link", "set", "lo", "up"}, {}, std::chrono::seconds(30));
  if (r.exitStatus != 0) setupError_ = Failure("ip -n " + ns_ + " link set lo up", r);
}

OwnHost::~OwnHost() {
  if (!ns_.empty()) (void)RunProcess(kIp, {"netns", "del", ns_}, {}, std::chrono::seconds(30));
}

std::vector<std::string> OwnHost::Launcher() const {
  return {kIp, "netns", "exec", ns_};
}

bool TwoHosts::Ip(const std::string& ns, std::vector<std::string> args) {
  if (!ns.empty()) args.insert(args.begin(), {"-n", ns});
  ProcessResult r = RunProcess(kIp, args, {}, std::chrono::seconds(30));
  if (r.exitStatus == 0) return true;
  std::string shown;
  for (const auto& a : args) shown += " " + a;
  setupError_ = Failure("ip" + shown, r);
  return false;
}

// Both namespaces with loopback up; the links come after.
void TwoHosts::MakeHosts() {
  skipReason_ = CannotMakeNamespaces("two hosts need root (network namespaces, veth)");
  if (!skipReason_.empty()) return;
  const std::string suffix = Suffix();
  server_ = "th-srv-" + suffix;
  client_ = "th-cli-" + suffix;
  serverLink_ = "th-s" + suffix;
  clientLink_ = "th-c" + suffix;
  if (!AddNamespace(server_, &skipReason_)) return;
  if (!Ip("", {"netns", "add", client_})) {
    client_.clear();
    return;
  }
  (void)(Ip(server_, {"link", "set", "lo", "up"}) && Ip(client_, {"link", "set", "lo", "up"}));
}

TwoHosts::TwoHosts(bool withBranch) {
  MakeHosts();
  if (skipReason_.empty() && setupError_.empty()) JoinDirectly();
  if (withBranch && skipReason_.empty() && setupError_.empty()) AddBranch();
}

TwoHosts::TwoHosts(const Line& line) {
  MakeHosts();
  if (skipReason_.empty() && setupError_.empty()) JoinThrough(line);
}

void TwoHosts::JoinDirectly() {
  (void)(Ip("", {"link", "add", serverLink_, "netns", server_, "type", "veth", "peer", "name",
                 clientLink_, "netns", client_}) &&
         Ip(server_, {"link", "set", serverLink_, "mtu", "1500", "up"}) &&
         Ip(client_, {"link", "set", clientLink_, "mtu", "1500", "up"}) &&
         Ip(server_, {"addr", "add", std::string(kServer4) + "/24", "dev", serverLink_}) &&
         Ip(client_, {"addr", "add", std::string(kClient4) + "/24", "dev", clientLink_}) &&
         // Without duplicate detection the addresses are usable at once.
         Ip(server_, {"addr", "add", std::string(kServer6) + "/64", "dev", serverLink_, "nodad"}) &&
         Ip(client_, {"addr", "add", std::string(kClient6) + "/64", "dev", clientLink_, "nodad"}));
}

// The server's addresses move to a bridge that both links are ports of, and
// a third host, the branch, joins that bridge with a veth of its own.
void TwoHosts::AddBranch() {
  const std::string suffix = Suffix();
  const std::string branch = "th-brn-" + suffix;
  if (!Ip("", {"netns", "add", branch})) return;
  branch_ = branch;
  const std::string toBranch = "th-t" + suffix, branchLink = "th-b" + suffix;
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {server_, {"addr", "flush", "dev", serverLink_}},
      {server_, {"link", "add", "br0", "type", "bridge"}},
      {server_, {"link", "set", serverLink_, "master", "br0"}},
      {"",
       {"link", "add", toBranch, "netns", server_, "type", "veth", "peer", "name", branchLink,
        "netns", branch_}},
      {server_, {"link", "set", toBranch, "mtu", "1500", "master", "br0", "up"}},
      {server_, {"link", "set", "br0", "up"}},
      {server_, {"addr", "add", std::string(kServer4) + "/24", "dev", "br0"}},
      {server_, {"addr", "add", std::string(kServer6) + "/64", "dev", "br0", "nodad"}},
      {branch_, {"link", "set", "lo", "up"}},
      {branch_, {"link", "set", branchLink, "mtu", "1500", "up"}},
      {branch_, {"addr", "add", std::string(kBranch4) + "/24", "dev", branchLink}},
      {branch_, {"addr", "add", std::string(kBranch6) + "/64", "dev", branchLink, "nodad"}},
  };
  for (const auto& [ns, args] : steps) {
    if (!Ip(ns, args)) return;
  }
}

double Line::PayloadBps(bool ipv6) const {
  // A 1514-byte frame carries 1448 bytes of TCP payload over IPv4 (with
  // timestamps), 1428 over IPv6.
  return mbit * 1e6 * (ipv6 ? 1428.0 : 1448.0) / 1514.0;
}

// Each host's veth ends on a bridge of its own in the line's namespace,
// beside a tap; the switch holds one tap and the filter joins it to the
// other, so every frame between the hosts passes the filter's delay.
void TwoHosts::JoinThrough(const Line& line) {
  for (const char* tool : {"/usr/bin/vde_switch", "/usr/bin/wirefilter", "/usr/sbin/tc"}) {
    if (access(tool, X_OK) != 0) {
      setupError_ = std::string(tool) + " is missing (scripts/setup installs it)";
      return;
    }
  }
  line_ = "th-line-" + Suffix();
  if (!Ip("", {"netns", "add", line_})) {
    line_.clear();
    return;
  }
  const std::string dir = lineDir_.path();
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"",
       {"link", "add", serverLink_, "netns", server_, "type", "veth", "peer", "name", "vs", "netns",
        line_}},
      {"",
       {"link", "add", clientLink_, "netns", client_, "type", "veth", "peer", "name", "vc", "netns",
        line_}},
      {line_, {"link", "set", "lo", "up"}},
      {line_, {"link", "add", "brs", "type", "bridge"}},
      {line_, {"link", "add", "brc", "type", "bridge"}},
      {line_, {"tuntap", "add", "dev", "tapa", "mode", "tap"}},
      {line_, {"tuntap", "add", "dev", "tapb", "mode", "tap"}},
      {line_, {"link", "set", "vs", "master", "brs"}},
      {line_, {"link", "set", "tapa", "master", "brs"}},
      {line_, {"link", "set", "vc", "master", "brc"}},
      {line_, {"link", "set", "tapb", "master", "brc"}},
      {line_, {"link", "set", "brs", "up"}},
      {line_, {"link", "set", "brc", "up"}},
      {line_, {"link", "set", "vs", "up"}},
      {line_, {"link", "set", "vc", "up"}},
      {line_, {"link", "set", "tapa", "up"}},
      {line_, {"link", "set", "tapb", "up"}},
      // One segment per frame, as on a wire: the bottleneck splitting 64 KB
      // offload packets behaves like no real line.
      {server_, {"link", "set", serverLink_, "mtu", "1500", "gso_max_segs", "1", "up"}},
      {client_, {"link", "set", clientLink_, "mtu", "1500", "gso_max_segs", "1", "up"}},
      {server_, {"addr", "add", std::string(kServer4) + "/24", "dev", serverLink_}},
      {client_, {"addr", "add", std::string(kClient4) + "/24", "dev", clientLink_}},
      {server_, {"addr", "add", std::string(kServer6) + "/64", "dev", serverLink_, "nodad"}},
      {client_, {"addr", "add", std::string(kClient6) + "/64", "dev", clientLink_, "nodad"}},
  };
  for (const auto& [ns, args] : steps) {
    if (!Ip(ns, args)) return;
  }
  // Static neighbours: resolving addresses would otherwise cross the delay.
  std::string mac[2];
  const std::string* hosts[2][2] = {{&server_, &serverLink_}, {&client_, &clientLink_}};
  for (int i = 0; i < 2; ++i) {
    ProcessResult r = RunProcess(kIp, {"netns", "exec", *hosts[i][0], "/bin/cat",
                                       "/sys/class/net/" + *hosts[i][1] + "/address"});
    if (r.exitStatus != 0) {
      setupError_ = Failure("reading a link's address", r);
      return;
    }
    mac[i] = r.out.substr(0, r.out.find('\n'));
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> neighbours = {
      {server_,
       {"neigh", "replace", kClient4, "lladdr", mac[1], "dev", serverLink_, "nud", "permanent"}},
      {server_,
       {"-6", "neigh", "replace", kClient6, "lladdr", mac[1], "dev", serverLink_, "nud",
        "permanent"}},
      {client_,
       {"neigh", "replace", kServer4, "lladdr", mac[0], "dev", clientLink_, "nud", "permanent"}},
      {client_,
       {"-6", "neigh", "replace", kServer6, "lladdr", mac[0], "dev", clientLink_, "nud",
        "permanent"}},
  };
  for (const auto& [ns, args] : neighbours) {
    if (!Ip(ns, args)) return;
  }
  // The bottleneck: a bucket of 1 ms of the rate and a queue of queueMs of
  // it, each at least ten frames. The download's frames reach the filter
  // through the switch's datagram socket, which drops a burst of more than
  // about ninety frames.
  const long long bytesPerMs = static_cast<long long>(line.mbit) * 1000 / 8;
  const std::string burst = std::to_string(std::max(15140LL, bytesPerMs));
  const std::string limit = std::to_string(std::max(15140LL, bytesPerMs * line.queueMs));
  for (const auto& [ns, link] :
       {std::pair{server_, serverLink_}, std::pair{client_, clientLink_}}) {
    ProcessResult r = RunProcess(
        kIp, {"netns", "exec", ns, "/usr/sbin/tc", "qdisc", "replace", "dev", link, "root", "tbf",
              "rate", std::to_string(line.mbit) + "mbit", "burst", burst, "limit", limit});
    if (r.exitStatus != 0) {
      setupError_ = Failure("tc qdisc replace dev " + link, r);
      return;
    }
  }
  // Both run on past this call, their output to files: a pipe they held
  // would keep RunProcess waiting for its end.
  ProcessResult r = RunProcess(kIp, {"netns", "exec", line_, "/bin/sh", "-c",
                                     "exec /usr/bin/vde_switch --daemon --hub --tap tapa --sock " +
                                         dir + "/switch --pidfile " + dir +
                                         "/switch.pid </dev/null >" + dir + "/switch.log 2>&1"});
  if (r.exitStatus != 0) {
    setupError_ = Failure("vde_switch", r);
    return;
  }
  // The filter reads commands from its input: a sleep holds it open. Its
  // shell leads a session of its own, whose group the destructor ends.
  const std::string filter = "echo $$ >" + dir + "/filter.pgid; sleep infinity | " +
                             "/usr/bin/wirefilter -v " + dir + "/switch:tap://tapb -d " +
                             std::to_string(line.roundTripMs / 2);
  r = RunProcess(kIp,
                 {"netns", "exec", line_, "/usr/bin/setsid", "-f", "/bin/sh", "-c",
                  "exec </dev/null >" + dir + "/filter.log 2>&1; " + filter},
                 {}, std::chrono::seconds(10));
  if (r.exitStatus != 0) {
    setupError_ = Failure("wirefilter", r);
    return;
  }
  // The filter is up once a closed port of the server answers with a reset.
  // A try whose first SYN was lost is cut short rather than left to TCP's
  // growing retries.
  for (int i = 0; i < 60; ++i) {
    ProcessResult probe =
        RunOnClient("/bin/bash", {"-c", std::string("</dev/tcp/") + kServer4 + "/9"}, {},
                    std::chrono::seconds(1));
    if (probe.err.find("refused") != std::string::npos) return;
    usleep(100000);
  }
  setupError_ = "the line did not carry packets: " + ReadFile(dir + "/filter.log");
}

TwoHosts::~TwoHosts() {
  if (!line_.empty()) {
    const std::string dir = lineDir_.path();
    const std::string pgid = ReadFile(dir + "/filter.pgid");
    if (atoi(pgid.c_str()) > 0) kill(-atoi(pgid.c_str()), SIGTERM);
    const std::string pid = ReadFile(dir + "/switch.pid");
    if (atoi(pid.c_str()) > 0) kill(atoi(pid.c_str()), SIGTERM);
  }
  // Deleting a namespace deletes its veth ends, and their peers with them.
  for (const std::string& ns : {branch_, client_, server_, line_}) {
    if (!ns.empty()) (void)RunProcess(kIp, {"netns", "del", ns}, {}, std::chrono::seconds(30));
  }
}

std::vector<std::string> TwoHosts::OnServer() const {
  return {kIp, "netns", "exec", server_};
}

// Only a prefix: the caller appends the program and its arguments.
std::vector<std::string> TwoHosts::OnClient() const {
  return {kIp, "netns", "exec", client_};
}

std::vector<std::string> TwoHosts::OnBranch() const {
  return {kIp, "netns", "exec", branch_};
}

ProcessResult TwoHosts::RunOnClient(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env,
                                    std::chrono::seconds timeout, const std::string& cwd) const {
  std::vector<std::string> all = {"netns", "exec", client_, path};
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess(kIp, all, env, timeout, cwd);
}

long long TwoHosts::ClientReceivedBytes() const {
  ProcessResult r =
      RunOnClient("/bin/cat", {"/sys/class/net/" + clientLink_ + "/statistics/rx_bytes"});
  if (r.exitStatus != 0) return -1;
  try {
    // The parse stops at the newline after the digits; empty or out-of-range output throws and
    // becomes -1.
    return std::stoll(r.out);
  } catch (...) {
    return -1;
  }
}

}  // namespace e2e
