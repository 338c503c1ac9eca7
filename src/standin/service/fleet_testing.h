// What the fleet's endpoint tests share: agents logged in on a stand-in's
// control server, and whole test exchanges with its API as the client
// makes them.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "standin/service/service_testing.h"

namespace standin {

// A document with known figures: 10 and 2.5 Mbit/s of 2^20 bits, latency
// medians of 12.5 idle, 40 under download and 30 under upload.
inline constexpr char kFleetDocument[] =
    R"({"best_speed_down":"10.00","best_speed_up":"2.50","link_stress":[12,13,40,38,42,30],)"
    R"("link_stress_doing":[" p "," p "," d "," d "," d "," u "],"ping_servers_rids":["1002","1001"],)"
    R"("total_bytes_down":123456789,"total_bytes_up":5555})";

// Logs an agent in on the control server; the socket, or -1.
inline int LoginAgent(const Standin& s, const std::string& account, const std::string& machine) {
  int fd = Connect("127.0.0.1", s.controlPort());
  if (fd < 0) return -1;
  SendText(fd, "login\t" + account + "\t" + machine + "\n");
  char buf[3] = {};
  if (recv(fd, buf, 3, MSG_WAITALL) != 3 || std::string(buf, 3) != "ok\n") {
    close(fd);
    return -1;
  }
  return fd;
}

// A whole test's exchange with the API as the client makes it; the id of
// the stored result, or "".
inline std::string RunFleetTest(const Standin& s, const std::string& form,
                                const std::string& document = kFleetDocument) {
  auto api = s.Api();
  auto auth = api->Post("/speedtest/1.0/auth?plat=10&v=0.1", form, "");
  if (!auth || auth->status != 200) return "";
  std::string temp = nlohmann::json::parse(auth->body)["key"].get<std::string>();
  auto list = api->Post(
      "/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" + temp + "&apikey=90817263",
      "", "");
  if (!list || list->status != 200) return "";
  std::string key = nlohmann::json::parse(list->body)["key"].get<std::string>();
  auto post = api->Post("/speedtest/post?c=" + key + "-1-1", ResultsEnvelope(document, "", key),
                        "application/json");
  if (!post || post->status != 200) return "";
  std::string url = nlohmann::json::parse(post->body)["url"].get<std::string>();
  return url.substr(url.rfind('/') + 1);
}

}  // namespace standin
