// What the stand-in's endpoint tests share: a whole service run in-process
// on loopback, and plain-socket helpers to talk to it as a client would.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/service/service.h"
#include "standin/serving/httplib_config.h"

namespace standin {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int Connect(const std::string& addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool SendText(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t k = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  return true;
}

// Everything the peer sends until it closes (or 20 s of silence).
inline std::string RecvAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return out;
    out.append(buf, static_cast<size_t>(k));
  }
}

// Sends request bytes on a new connection and returns all that comes back.
inline std::string Exchange(const std::string& addr, int port, const std::string& request) {
  int fd = Connect(addr, port);
  if (fd < 0) return "connect failed";
  SendText(fd, request);
  std::string out = RecvAll(fd);
  close(fd);
  return out;
}

inline std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

inline std::string Body(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// A chunked body of n filler bytes in chunks of varying size.
inline std::string Chunked(size_t n) {
  std::string out;
  size_t sizes[] = {1, 4096, 65536, 300000, 17};
  for (size_t i = 0; n > 0; ++i) {
    size_t c = std::min(n, sizes[i % 5]);
    char head[32];
    snprintf(head, sizeof head, "%zx\r\n", c);
    out += head + std::string(c, 'A') + "\r\n";
    n -= c;
  }
  return out + "0\r\n\r\n";
}

// An upload envelope as the client builds it around a result document.
inline std::string ResultsEnvelope(const std::string& document, const std::string& comment,
                                   const std::string& key) {
  std::string escaped;
  for (char c : document) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "{\n\t\t\"auid\" : 4,\n\t\t\"json\" : \"" + escaped + "\",\n\t\t\"annotation\": \"" +
         comment + "\", \n\t\t\"key\" : \"" + key + "\"\n\n\t}";
}

// A started service in a fresh temporary directory, every port chosen by the
// system; error holds the text of a failed start, settings the env file.
class Standin {
 public:
  // timeScale: as PLOZ_STANDIN_TIME_SCALE would set it.
  explicit Standin(std::vector<std::string> extra = {}, int64_t timeScale = 1) {
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (std::filesystem::temp_directory_path() / "standin-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::vector<std::string> args = {
        "--state-dir", dir_ + "/state", "--env-file", dir_ + "/client.env", "--api-port",
        "0",           "--test-port",   "0",          "--control-port",     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Options o;
    if (std::optional<ploz::Error> e = ParseOptions(args, &o)) {
      error = e->message();
      return;
    }
    o.timeScale = timeScale;
    service_ = std::make_unique<Service>(o);
    if (std::optional<ploz::Error> e = service_->Start(&notices)) error = e->message();
    std::istringstream env(ReadAll(dir_ + "/client.env"));
    for (std::string line; std::getline(env, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Standin() {
    if (service_) service_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string stateDir() const { return dir_ + "/state"; }
  int apiPort() const {
    const std::string& u = settings.at("PLOZ_API_URL");
    return std::stoi(u.substr(u.rfind(':') + 1));
  }
  int testPort() const { return std::stoi(settings.at("PLOZ_TEST_PORT")); }
  int controlPort() const { return service_->controlPort(); }
  Service& service() { return *service_; }
  std::unique_ptr<httplib::SSLClient> Api() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", apiPort());
    c->set_ca_cert_path(settings.at("PLOZ_CA_FILE").c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(20, 0);
    return c;
  }
  // A fresh temporary key for the client version v.
  std::string TempKey(const std::string& v = "0.1") const {
    auto r = Api()->Post("/speedtest/1.0/auth?plat=10&v=" + v, "apikey=90817263", "");
    if (!r || r->status != 200) return "";
    return nlohmann::json::parse(r->body)["key"].get<std::string>();
  }
  std::string ResultsKey() const {
    auto r =
        Api()->Post("/speedtest/1.0/?typ=p&auid=0&uid=0&plat=10&other=undefined&req=" + TempKey() +
                        "&apikey=90817263",
                    "", "");
    return r && r->status == 200 ? nlohmann::json::parse(r->body)["key"].get<std::string>() : "";
  }
  std::string Upload(const std::string& addr, const std::string& key, size_t n) const {
    return Exchange(addr, testPort(),
                    "POST /front/upload.cgi?key=" + key +
                        " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                        "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n" +
                        Chunked(n));
  }

  std::string error;
  std::map<std::string, std::string> settings;
  std::vector<std::string> notices;  // what the start told the operator

 private:
  std::string dir_;
  std::unique_ptr<Service> service_;
};

}  // namespace standin
