#include "standin/admin_client.h"

#include <fstream>

#include "standin/admin_server.h"
#include "standin/certs.h"
#include "standin/httplib_config.h"

namespace standin {
namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int RunAdminCommand(const std::vector<std::string>& args, std::string* out) {
  std::string dir;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--state-dir" && i + 1 < args.size()) {
      dir = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  bool agents = rest.size() == 1 && rest[0] == "agents";
  bool start = rest.size() == 2 && rest[0] == "start";
  bool drop = rest.size() == 2 && rest[0] == "drop";
  if (dir.empty() || (!agents && !start && !drop)) {
    *out = "usage: ploz-standin admin --state-dir DIR agents | start MACHINE | drop MACHINE\n";
    return 2;
  }
  std::string url = FirstLine(AdminUrlPath(dir)), token = FirstLine(AdminTokenPath(dir));
  const std::string prefix = "https://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0 || token.empty()) {
    *out = "no running stand-in in " + dir + "\n";
    return 1;
  }
  httplib::SSLClient cli("127.0.0.1", std::stoi(url.substr(prefix.size())));
  cli.set_ca_cert_path(CertPathsIn(dir).caCert.c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_connection_timeout(5, 0);
  httplib::Headers h = {{"Authorization", "Bearer " + token}};
  httplib::Result r =
      agents ? cli.Get("/agents", h)
             : cli.Post(start ? "/start" : "/drop", h, httplib::Params{{"machine", rest[1]}});
  if (!r) {
    *out = "cannot reach the admin interface: " + httplib::to_string(r.error()) + "\n";
    return 1;
  }
  *out = r->body + "\n";
  return r->status == 200 ? 0 : 1;
}

}  // namespace standin
