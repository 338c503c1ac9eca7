// ploz-standin: the whole speed-test service on loopback, for the demo, the
// tests and the benchmarks.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standin/admin/admin_client.h"
#include "standin/service/options.h"
#include "standin/service/service.h"

// Runs the service from start to stop on the main thread, which only waits for signals once the
// service is up. The exit status is 2 for bad options or environment, 1 when the start fails and 0
// after a signalled stop; the admin command returns its own.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Checked before the options are parsed, so the words after admin go to the admin command alone.
  if (!args.empty() && args[0] == "admin") {
    std::string out;
    int status = standin::RunAdminCommand({args.begin() + 1, args.end()}, &out);
    std::fputs(out.c_str(), status == 0 ? stdout : stderr);
    return status;
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(standin::Usage().c_str(), stdout);
    return 0;
  }
  standin::Options options;
  if (std::optional<ploz::Error> e = standin::ParseOptions(args, &options)) {
    std::fprintf(stderr, "ploz-standin: %s\n%s", e->message().c_str(), standin::Usage().c_str());
    return 2;
  }
  if (std::optional<ploz::Error> e = standin::ReadEnvironment(&options)) {
    std::fprintf(stderr, "ploz-standin: %s\n", e->message().c_str());
    return 2;
  }

  // Every thread inherits this mask, so the signals reach only sigwait below.
  // SIGHUP reads the certificate again instead of ending the service.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Without this, writing to a socket whose peer has gone could end the whole process; now the
  // write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);

  // Read here because the next line moves the options away.
  const bool testServersOnly = options.role == standin::Options::Role::kTestServers;
  standin::Service service(std::move(options));
  std::vector<std::string> notices;
  std::optional<ploz::Error> e = service.Start(&notices);
  // Printed before the error is looked at, so notices are seen even when the start fails.
  for (const auto& n : notices) std::fprintf(stderr, "%s\n", n.c_str());
  if (e) {
    std::fprintf(stderr, "ploz-standin: %s\n", e->message().c_str());
    service.Stop();
    return 1;
  }
  for (const auto& [k, v] : service.ClientSettings()) std::printf("%s=%s\n", k.c_str(), v.c_str());
  if (testServersOnly) {
    std::printf("ploz-standin: ready (test servers only)\n");
  } else {
    std::printf("ploz-standin: ready (admin on 127.0.0.1:%d)\n", service.adminPort());
  }
  // Output to a pipe or file is buffered in full, so a script waiting for the ready line would
  // otherwise not see it.
  std::fflush(stdout);

  int sig = 0;
  // SIGHUP goes round again, whether or not the reload succeeds; SIGINT, SIGTERM or a failing
  // sigwait leaves the loop.
  while (sigwait(&stop, &sig) == 0 && sig == SIGHUP) {
    if (std::optional<ploz::Error> r = service.ReloadCertificate()) {
      std::fprintf(stderr, "ploz-standin: keeping the certificate in use: %s\n",
                   r->message().c_str());
    } else {
      std::fprintf(stderr, "ploz-standin: certificate reloaded from %s\n",
                   service.certificateFile().c_str());
    }
  }
  std::printf("ploz-standin: stopping on signal %d\n", sig);
  std::fflush(stdout);
  service.Stop();
  return 0;
}
