#include "standin/serving/serve_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/loopback_listener_testing.h"

namespace standin {
namespace {

TEST(ServeLoopTest, ServesOnTheBoundPortAndStopsRightAfterStarting) {
  // A port of 0 takes any free one; a given port (the one just freed: the
  // server reuses addresses) is used as it is.
  int taken = 0;
  for (bool anyPort : {true, false}) {
    SCOPED_TRACE(anyPort ? "any port" : "given port");
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("up", "text/plain");
    });
    std::thread thread;
    const int port = BindAndServe(server, "127.0.0.1", anyPort ? 0 : taken, &thread);
    ASSERT_GT(port, 0);
    if (!anyPort) {
      EXPECT_EQ(port, taken);
    }
    taken = port;
    // The loop is already running: a stop now ends it.
    EXPECT_TRUE(server.is_running());
    httplib::Client client("127.0.0.1", port);
    httplib::Result res = client.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "up");
    server.stop();
    thread.join();
  }
}

TEST(ServeLoopTest, AnAddressItCannotTakeStartsNothing) {
  ploz::fixture::LoopbackListener held = ploz::fixture::ListenOnLoopback(1);
  struct Case {
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1", held.port},  // another socket listens there
      {"192.0.2.1", 0},          // not an address of this machine
  };
  for (const Case& c : cases) {
    httplib::Server server;
    std::thread thread;
    EXPECT_LE(BindAndServe(server, c.host, c.port, &thread), 0) << c.host << ":" << c.port;
    EXPECT_FALSE(thread.joinable()) << c.host;
    if (thread.joinable()) {
      server.stop();
      thread.join();
    }
  }
  close(held.fd);
}

}  // namespace
}  // namespace standin
