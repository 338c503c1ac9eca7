// Server list and stream plan of one test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ploz {

// The most streams one transfer test starts, and so the most stream-plan
// entries that are built: each stream is a thread with a connection of its
// own, and far fewer already fill any line.
constexpr int64_t kMaxStreams = 10000;

struct APIServer {
  std::string Ports;
  std::string Ips;
  std::string Long_addr;
  std::vector<std::string> IpList;
  double AvgPing = 0;
  std::vector<double> Pings;
  int64_t Id = 0;
};

struct VirtualServer {
  std::string Server;  // address + ":" + test port
  double Ping = 0;
  int64_t Id = 0;
  std::vector<uint64_t> Speeds;
  std::string Long_addr;
};

struct APIServerResponse {
  std::vector<APIServer> Servers;
  std::vector<VirtualServer> VirtualServers;
};

}  // namespace ploz
