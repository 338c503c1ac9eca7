// Drives the client's own transfer streams for the throughput benchmark:
//   throughput_streams download ADDRESS:PORT STREAMS SECONDS
//   throughput_streams upload ADDRESS:PORT STREAMS SECONDS TEMPKEY
// Prints "<bytes> <seconds>" for the bytes all streams moved in that time.
// Runs the same code paths as a test run, without the monitor's display.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "platform/process.h"
#include "throughput/download.h"
#include "throughput/upload.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool upload = !args.empty() && args[0] == "upload";
  if (args.size() != (upload ? 5u : 4u) || (!upload && args[0] != "download")) {
    std::fprintf(stderr,
                 "usage: throughput_streams download ADDRESS:PORT STREAMS SECONDS\n"
                 "       throughput_streams upload ADDRESS:PORT STREAMS SECONDS TEMPKEY\n");
    return 2;
  }
  const std::string address = args[1];
  const int64_t streams = std::atoll(args[2].c_str());
  const auto seconds = std::chrono::seconds(std::atoll(args[3].c_str()));

  ploz::PlozAppRuntime& R = ploz::NewRuntime();
  R.Postkey = "bench";
  const Clock::time_point start = Clock::now();
  uint64_t bytes = 0;
  if (upload) {
    auto run = std::make_shared<ploz::UploadRun>(R, streams);
    for (int64_t i = 1; i <= streams; ++i) {
      std::thread(ploz::NewUploadThreadProgressiveHTTP, address, args[4], i, run).detach();
    }
    std::this_thread::sleep_for(seconds);
    bytes = ploz::GetBytesSent(*run).bytes;
    run->monitorExited.store(true, std::memory_order_release);
  } else {
    auto run = std::make_shared<ploz::DownloadRun>(R, streams);
    for (int64_t i = 1; i <= streams; ++i) {
      std::thread(ploz::DownloadThreadV2, address, i, run).detach();
    }
    std::this_thread::sleep_for(seconds);
    bytes = ploz::GetBytesRecvd(*run).bytes;
    run->monitorExited.store(true, std::memory_order_release);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(bytes), elapsed);
  ploz::ExitProcess(0);
}
