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

TwoHosts::TwoHosts() {
  skipReason_ = CannotMakeNamespaces("two hosts need root (network namespaces, veth)");
  if (!skipReason_.empty()) return;
  const std::string suffix = Suffix();
  server_ = "th-srv-" + suffix;
  client_ = "th-cli-" + suffix;
  serverLink_ = "th-s" + suffix;
  clientLink_ = "th-c" + suffix;
  if (!AddNamespace(server_, &skipReason_)) return;
  ProcessResult r = RunProcess(kIp, {"netns", "add", client_}, {}, std::chrono::seconds(30));
  if (r.exitStatus != 0) {
    setupError_ = Failure("ip netns add " + client_, r);
    client_.clear();
    return;
  }
  struct Step {
    std::string ns;  // empty: the test's own namespace
    std::vector<std::string> args;
  };
  const std::vector<Step> steps = {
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
  for (const std::string& ns : {client_, server_}) {
    if (!ns.empty()) (void)RunProcess(kIp, {"netns", "del", ns}, {}, std::chrono::seconds(30));
  }
}

std::vector<std::string> TwoHosts::OnServer() const {
  return {kIp, "netns", "exec", server_};
}

std::vector<std::string> TwoHosts::OnClient() const {
  return {kIp, "netns", "exec", client_};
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
