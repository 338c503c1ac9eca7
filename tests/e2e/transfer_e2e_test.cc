// Both transfer tests through the real binaries: streams, monitor, progress
// line, buffer-bloat phases, the rate's accuracy against a paced stand-in,
// and every failure the test servers can be made to show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e/harness.h"

namespace {

// The output split into lines at line feeds and at the carriage returns
// that rewrite the progress line.
using e2e::LastSpeed;
using e2e::Lines;

size_t CountStarted(const std::string& out, const std::string& direction) {
  const std::regex re("Thread id = \\d+ Using server .* for " + direction + " test");
  size_t n = 0;
  for (const std::string& line : Lines(out)) n += std::regex_search(line, re);
  return n;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What the paced stand-in really delivers: conns plain sockets fetch the
// download resource at once, and the bytes read after a one-second warm-up
// are timed over window. Kernel pacing delivers somewhat less than the
// rate asked for, so this, not the pace, is the download's true rate.
double DeliveredDownloadRate(const std::string& port, int conns, std::chrono::seconds window) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < conns; ++i) {
    readers.emplace_back([&, i] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
      inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET /front/k?c=reference-" + std::to_string(i) +
                          " HTTP/1.1\r\nHost: 127.0.0.5\r\nConnection: close\r\n\r\n";
        send(fd, req.data(), req.size(), 0);
        char buf[65536];
        for (ssize_t n; !stop && (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
          if (counting) bytes += static_cast<uint64_t>(n);
        }
      }
      close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  counting = true;
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(window);
  uint64_t got = bytes.load();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : readers) t.join();
  return got * 8 / secs;
}

TEST(TransferE2ETest, ShortRunMeasuresBothDirectionsWithPhases) {
  e2e::Standin s;
  e2e::ProcessResult r = e2e::RunPlozcli(s, {"-downloadtime", "3", "-uploadtime", "3"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\rDownload Testing...  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\rUpload Testing...  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ( Clearing up )" + std::string(31, ' ')), std::string::npos);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex(R"(Download : (\S+) (\S+) Upload : (\S+) (\S+) \n(\S+)\n)")))
      << r.out;
  EXPECT_GT(std::stod(m[1]), 0) << m[0];
  EXPECT_GT(std::stod(m[3]), 0) << m[0];

  if (!e2e::IsRoot()) return;  // buffer-bloat samples need ICMP
  nlohmann::json doc = nlohmann::json::parse(s.Fetch(m[5].str() + ".json"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << m[5];
  std::string phases;
  for (const auto& p : doc["link_stress_doing"]) {
    if (phases.empty() || phases.back() != p.get<std::string>()[0]) phases += p.get<std::string>();
  }
  EXPECT_EQ(doc["link_stress"].size(), doc["link_stress_doing"].size());
  // Idle first, then each test and the pause between them, in order.
  EXPECT_TRUE(phases.starts_with("pdeu")) << phases;
}

// Every stream is paced at a known rate; the reported rate (the last
// smoothed value) must be within 3% of the true aggregate. Uploads are
// paced by the stand-in's reader, which catches up on any delay, so their
// truth is streams x pace; downloads use what the paced server delivers.
// The pace is low enough for a loaded machine, and the tests long enough
// for the smoothed value to have settled.
TEST(TransferE2ETest, ReportedRatesMatchThePacedRate) {
  constexpr double kPace = 8000000;  // bits/s per connection
  e2e::Standin s({"--pace-download", "8000000", "--pace-upload", "8000000"});
  e2e::ProcessResult r = e2e::RunPlozcli(s, {"-l", "-downloadtime", "10", "-uploadtime", "10"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  size_t down = CountStarted(r.out, "Download");
  size_t up = CountStarted(r.out, "Upload");
  ASSERT_EQ(down, 6u) << r.out;
  ASSERT_EQ(up, 4u) << r.out;
  const double trueDown = DeliveredDownloadRate(s.setting("PLOZ_TEST_PORT"), static_cast<int>(down),
                                                std::chrono::seconds(8));
  EXPECT_GT(trueDown, 0.8 * down * kPace);

  double gotDown = LastSpeed(r.out, "Download");
  double gotUp = LastSpeed(r.out, "Upload");
  RecordProperty("download_ratio", std::to_string(gotDown / trueDown));
  RecordProperty("upload_ratio", std::to_string(gotUp / (up * kPace)));
  EXPECT_NEAR(gotDown / trueDown, 1.0, 0.03) << gotDown << " vs " << trueDown;
  EXPECT_NEAR(gotUp / (up * kPace), 1.0, 0.03) << gotUp;
}

// One stream on a slow uplink: what the stream hands its socket runs far
// ahead of what the link carries, and a sample at 1 or 2 Mbit/s is only a
// few dozen segments. The reported rate must still be the paced one, run
// after run, at the default sampling rate and at two samples a second.
TEST(TransferE2ETest, SlowUploadOfOneStreamMatchesThePace) {
  struct Run {
    const char* pace;
    const char* hertz;
  } runs[] = {{"1000000", "1"}, {"2000000", "1"}, {"1000000", "2"}, {"2000000", "2"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.pace) + " bits/s, -hz " + run.hertz);
    e2e::Standin s({"--pace-upload", run.pace});
    e2e::ProcessResult r = e2e::RunPlozcli(
        s, {"-l", "-upload-only", "-totalstreams", "1", "-uploadtime", "10", "-hz", run.hertz});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    ASSERT_EQ(CountStarted(r.out, "Upload"), 1u) << r.out;
    const double pace = std::stod(run.pace);
    const double got = LastSpeed(r.out, "Upload");
    RecordProperty(std::string("upload_ratio_") + run.pace + "_hz" + run.hertz,
                   std::to_string(got / pace));
    EXPECT_NEAR(got / pace, 1.0, 0.05) << got;
  }
}

// Each stream that gets an error status gives up and lowers the count; the
// fourth of four, after its own status is logged, ends the run.
TEST(TransferE2ETest, UploadErrorStatusFailsOverUntilNoneLeft) {
  e2e::Standin s({"--fail", "upload_status=503"});
  e2e::ProcessResult r = e2e::RunPlozcli(s, {"-l", "-upload-only", "-uploadtime", "60"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(
      Count(r.out, "Bad status returned by upload. Status returned: 503 Service Unavailable\n"), 4)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Fatal Error : All Upload streams are bad. Unable to continue.\n"))
      << r.out;
}

// A server that refuses at once and closes, the unread body and all, is
// heard like one that answers after the body: the client's failed send
// does not hide the status that came before it.
TEST(TransferE2ETest, UploadRefusalBeforeAClosedConnectionFailsOver) {
  e2e::Standin s({"--fail", "upload_refuse_status=500"});
  e2e::ProcessResult r = e2e::RunPlozcli(s, {"-l", "-upload-only", "-uploadtime", "60"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(
      Count(r.out, "Bad status returned by upload. Status returned: 500 Internal Server Error\n"),
      4)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Fatal Error : All Upload streams are bad. Unable to continue.\n"))
      << r.out;
}

TEST(TransferE2ETest, UploadFailoverKeepsTheTestGoingWhileStreamsRemain) {
  e2e::Standin s({"--fail", "upload_status=503"});
  e2e::ProcessResult r = e2e::RunPlozcli(
      s, {"-l", "-upload-only", "-totalstreams", "2", "-up", "9", "-uploadtime", "5"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(
      Count(r.out, "Bad status returned by upload. Status returned: 503 Service Unavailable\n"),
      static_cast<int>(CountStarted(r.out, "Upload")))
      << r.out;
  EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << r.out;
}

TEST(TransferE2ETest, UploadWithoutConfirmationIsFatal) {
  e2e::Standin s({"--fail", "upload_reply=OK 209715200 bytes uploaded."});
  e2e::ProcessResult r = e2e::RunPlozcli(s, {"-upload-only", "-uploadtime", "60"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "Fatal Error : Upload failed. Server did not reply with the expected response.\n"))
      << r.out;
}

// Error statuses and bodies that break off are test data all the same: the
// streams count what arrived and request again at once.
TEST(TransferE2ETest, DownloadCountsErrorBodiesAndBrokenBodies) {
  for (const char* sw : {"download_status=404", "download_close_mid_body=1"}) {
    e2e::Standin s({"--fail", sw});
    e2e::ProcessResult r = e2e::RunPlozcli(s, {"-l", "-download-only", "-downloadtime", "4"});
    EXPECT_EQ(r.exitStatus, 0) << sw << r.out << r.err;
    EXPECT_GT(LastSpeed(r.out, "Download"), 0) << sw << r.out;
    EXPECT_EQ(r.out.find("Fatal Error"), std::string::npos) << sw << r.out;
  }
}

}  // namespace
