#include "e2e/two_hosts_testing.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace e2e {
namespace {

const char kIp[] = "/usr/sbin/ip";

// Names unique to this process and this fixture, short enough for a link
// name (at most 15 bytes).
std::string Suffix() {
  static std::atomic<int> made{0};
  return std::to_string(getpid()) + "-" + std::to_string(made++ % 100);
}

std::string Failure(const std::string& what, const ProcessResult& r) {
  return what + " failed (status " + std::to_string(r.exitStatus) + "): " + r.err + r.out;
}

}  // namespace

TwoHosts::TwoHosts(bool withBranch) {
  if (!IsRoot()) {
    skipReason_ = "two hosts need root (network namespaces, veth)";
    return;
  }
  if (access(kIp, X_OK) != 0) {
    skipReason_ = std::string(kIp) + " is missing";
    return;
  }
  const std::string suffix = Suffix();
  server_ = "th-srv-" + suffix;
  client_ = "th-cli-" + suffix;
  serverLink_ = "th-s" + suffix;
  clientLink_ = "th-c" + suffix;
  ProcessResult r = RunProcess(kIp, {"netns", "add", server_}, {}, std::chrono::seconds(30));
  if (r.exitStatus != 0) {
    skipReason_ = "ip netns is not usable here: " + Failure("ip netns add " + server_, r);
    server_.clear();
    return;
  }
  r = RunProcess(kIp, {"netns", "add", client_}, {}, std::chrono::seconds(30));
  if (r.exitStatus != 0) {
    setupError_ = Failure("ip netns add " + client_, r);
    client_.clear();
    return;
  }
  const std::string branch = "th-brn-" + suffix;
  if (withBranch) {
    r = RunProcess(kIp, {"netns", "add", branch}, {}, std::chrono::seconds(30));
    if (r.exitStatus != 0) {
      setupError_ = Failure("ip netns add " + branch, r);
      return;
    }
    branch_ = branch;
  }
  struct Step {
    std::string ns;  // empty: the test's own namespace
    std::vector<std::string> args;
  };
  std::vector<Step> steps = {
      {"",
       {"link", "add", serverLink_, "netns", server_, "type", "veth", "peer", "name", clientLink_,
        "netns", client_}},
      {server_, {"link", "set", "lo", "up"}},
      {client_, {"link", "set", "lo", "up"}},
      {server_, {"link", "set", serverLink_, "mtu", "1500", "up"}},
      {client_, {"link", "set", clientLink_, "mtu", "1500", "up"}},
      {server_, {"addr", "add", std::string(kServer4) + "/24", "dev", serverLink_}},
      {client_, {"addr", "add", std::string(kClient4) + "/24", "dev", clientLink_}},
      // Without duplicate detection the addresses are usable at once.
      {server_, {"addr", "add", std::string(kServer6) + "/64", "dev", serverLink_, "nodad"}},
      {client_, {"addr", "add", std::string(kClient6) + "/64", "dev", clientLink_, "nodad"}},
  };
  if (withBranch) {
    // The server's addresses move to a bridge that both links are ports of.
    const std::string toBranch = "th-t" + suffix, branchLink = "th-b" + suffix;
    const std::vector<Step> more = {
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
    steps.insert(steps.end(), more.begin(), more.end());
  }
  for (const Step& s : steps) {
    std::vector<std::string> args = s.args;
    if (!s.ns.empty()) args.insert(args.begin(), {"-n", s.ns});
    r = RunProcess(kIp, args, {}, std::chrono::seconds(30));
    if (r.exitStatus != 0) {
      std::string shown;
      for (const auto& a : args) shown += " " + a;
      setupError_ = Failure("ip" + shown, r);
      return;
    }
  }
}

TwoHosts::~TwoHosts() {
  // Deleting a namespace deletes its veth end, and the peer with it.
  for (const std::string& ns : {branch_, client_, server_}) {
    if (!ns.empty()) (void)RunProcess(kIp, {"netns", "del", ns}, {}, std::chrono::seconds(30));
  }
}

std::vector<std::string> TwoHosts::OnServer() const {
  return {kIp, "netns", "exec", server_};
}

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
    return std::stoll(r.out);
  } catch (...) {
    return -1;
  }
}

}  // namespace e2e
