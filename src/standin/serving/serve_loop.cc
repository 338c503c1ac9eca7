#include "standin/serving/serve_loop.h"

#include <chrono>

namespace standin {

int BindAndServe(httplib::Server& server, const std::string& host, int port, std::thread* thread) {
  const int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return bound;
  *thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() does nothing to a server whose loop has not begun.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return bound;
}

}  // namespace standin
