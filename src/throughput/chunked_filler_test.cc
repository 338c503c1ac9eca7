#include "throughput/chunked_filler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/bulk_socket.h"
#include "platform/loopback_listener_testing.h"
#include "throughput/upload.h"

namespace ploz {
namespace {

using namespace std::chrono_literals;

// A connected loopback TCP pair whose sending end is non-blocking, as
// libcurl leaves its sockets, with a small send buffer so that bodies of a
// few MiB go through many partial sends.
struct TcpPair {
  int sender = -1, receiver = -1;
  TcpPair() {
    fixture::LoopbackListener lis = fixture::ListenOnLoopback(1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(lis.port);
    sender = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 64 * 1024;
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    receiver = accept(lis.fd, nullptr, nullptr);
    close(lis.fd);
    fcntl(sender, F_SETFL, fcntl(sender, F_GETFL) | O_NONBLOCK);
  }
  ~TcpPair() {
    if (sender >= 0) close(sender);
    close(receiver);
  }
};

// The bytes a correct sender writes for a body of size bytes: chunks of at
// most kBodyChunk filler bytes, each starting at the block's first byte.
std::string ExpectedWire(uint64_t size) {
  std::string wire;
  for (uint64_t left = size; left > 0;) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(left, kBodyChunk));
    char head[24];
    wire.append(head, static_cast<size_t>(std::snprintf(head, sizeof head, "%zx\r\n", len)));
    const size_t at = wire.size();
    wire.resize(at + len);
    FillFromBlock(wire.data() + at, len);
    wire += "\r\n";
    left -= len;
  }
  return wire;
}

struct Sent {
  uint64_t counted = 0;  // filler bytes the steps reported
  std::string wire;      // what arrived at the other end
  bool done = false;
  bool fromFile = false;  // the data still went from the file at the end
  int failure = 0;  // errno of a step that failed otherwise than on a full socket
};

// Sends a body through the sender while another thread reads the far end
// until the sender closes its side.
Sent SendBody(uint64_t size, int file) {
  TcpPair p;
  Sent s;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(p.receiver, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.wire.append(buf, static_cast<size_t>(n));
    }
  });
  ChunkedFillerSender body(p.sender, size, file);
  while (!body.Done()) {
    const int64_t k = body.Step();
    if (k >= 0) {
      s.counted += static_cast<uint64_t>(k);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd w{p.sender, POLLOUT, 0};
      poll(&w, 1, 1000);
    } else {
      s.failure = errno;
      break;
    }
  }
  s.done = body.Done();
  s.fromFile = body.FromFile();
  shutdown(p.sender, SHUT_WR);
  reader.join();
  return s;
}

// What arrives is exactly the framing and the filler, whichever way the
// data goes and wherever the socket cut the sends; the steps count the
// filler only. Sizes that end inside a chunk or a block, or one byte
// either side of a chunk, are where an offset slips.
TEST(ChunkedFillerTest, WireHoldsExactlyTheFramedFiller) {
  const int file = BodyFillerFile();
  ASSERT_GE(file, 0) << "memfd_create and sealing work on Linux";
  const uint64_t sizes[] = {1,          1023,           1025,           kBodyChunk - 1, kBodyChunk,
                            kBodyChunk + 1, 3 * kBodyChunk + 12345};
  for (const bool fromFile : {true, false}) {
    for (const uint64_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "size " << size << (fromFile ? " from the file" : " from memory"));
      const Sent s = SendBody(size, fromFile ? file : -1);
      EXPECT_EQ(s.failure, 0);
      EXPECT_TRUE(s.done);
      EXPECT_EQ(s.fromFile, fromFile) << "the file was given up";
      EXPECT_EQ(s.counted, size);
      const std::string want = ExpectedWire(size);
      ASSERT_EQ(s.wire.size(), want.size());
      // Compared whole, but reported by the first difference.
      const auto diff = std::mismatch(want.begin(), want.end(), s.wire.begin());
      EXPECT_TRUE(diff.first == want.end()) << "first difference at byte " << (diff.first - want.begin());
    }
  }
}

// The file holds one chunk of filler and refuses every change: a write
// into it would change bytes that sockets still hold by reference.
TEST(ChunkedFillerTest, FillerFileIsTheChunkAndSealed) {
  const int file = BodyFillerFile();
  ASSERT_GE(file, 0);
  EXPECT_EQ(BodyFillerFile(), file) << "made once";
  std::string got(kBodyChunk + 16, '\0');
  EXPECT_EQ(pread(file, got.data(), got.size(), 0), static_cast<ssize_t>(kBodyChunk));
  got.resize(kBodyChunk);
  EXPECT_TRUE(got == BodyFiller());
  EXPECT_EQ(BodyFiller().substr(0, 11), "ABCDEFGHIJA");
  EXPECT_EQ(pwrite(file, "x", 1, 0), -1);
  EXPECT_EQ(ftruncate(file, 0), -1);
  EXPECT_EQ(fcntl(file, F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
}

// A peer that went away ends the body with an error, not with SIGPIPE,
// whose default would end the process; and a blocking socket, on which
// sending from the file would wait, is refused without sending.
TEST(ChunkedFillerTest, SendFromFileNeitherRaisesSigpipeNorWaits) {
  const int file = BodyFillerFile();
  ASSERT_GE(file, 0);
  {
    TcpPair p;
    close(p.receiver);
    p.receiver = socket(AF_INET, SOCK_STREAM, 0);  // for the destructor
    int64_t k = 0;
    for (int i = 0; i < 100 && k >= 0; ++i) {
      k = SendFromFile(p.sender, file, 0, kBodyChunk);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        k = 0;
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_EQ(k, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left pending";
  }
  {
    TcpPair p;
    fcntl(p.sender, F_SETFL, fcntl(p.sender, F_GETFL) & ~O_NONBLOCK);
    errno = 0;
    EXPECT_EQ(SendFromFile(p.sender, file, 0, kBodyChunk), -1);
    EXPECT_EQ(errno, EINVAL);
    int queued = -1;
    EXPECT_EQ(ioctl(p.sender, SIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0) << "nothing sent";
  }
}

}  // namespace
}  // namespace ploz
