#include "throughput/chunked_filler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/bulk_socket.h"
#include "platform/loopback_listener_testing.h"
#include "throughput/filler.h"

namespace ploz {
namespace {

using namespace std::chrono_literals;

// A connected loopback TCP pair whose sending end is non-blocking, as
// libcurl leaves its sockets, with a small send buffer so that bodies of a
// few MiB go through many partial sends, cut anywhere in a chunk.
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
  std::string failure;  // a step that failed otherwise than on a full socket
};

// Sends a body through the sender while another thread reads the far end
// until the sender closes its side.
Sent SendBody(uint64_t size) {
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
  ChunkedFillerSender body(p.sender, size);
  while (!body.Done()) {
    const ErrorOr<uint64_t> k = body.Step();
    if (k.ok()) {
      s.counted += k.value();
    } else if (k.error().Is(ErrorCode::kWouldBlock)) {
      pollfd w{p.sender, POLLOUT, 0};
      poll(&w, 1, 1000);
    } else {
      s.failure = k.error().message();
      break;
    }
  }
  s.done = body.Done();
  shutdown(p.sender, SHUT_WR);
  reader.join();
  return s;
}

// What arrives is exactly the framing and the filler, wherever the socket
// cut the sends, and the steps count the filler only. Sizes that end inside
// a block, a piece of the gathered filler or a chunk, or one byte either
// side of a chunk, are where an offset slips.
TEST(ChunkedFillerTest, WireHoldsExactlyTheFramedFiller) {
  const uint64_t piece = FillerPiece().size();
  const uint64_t sizes[] = {1,          1023,           1025,
                            piece - 1,  piece + 7,      kBodyChunk - 1,
                            kBodyChunk, kBodyChunk + 1, 3 * kBodyChunk + piece + 12345};
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    const Sent s = SendBody(size);
    EXPECT_EQ(s.failure, "");
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.counted, size);
    const std::string want = ExpectedWire(size);
    ASSERT_EQ(s.wire.size(), want.size());
    // Compared whole, but reported by the first difference.
    const auto diff = std::mismatch(want.begin(), want.end(), s.wire.begin());
    EXPECT_TRUE(diff.first == want.end())
        << "first difference at byte " << (diff.first - want.begin());
  }
}

// A body of nothing sends nothing; a peer that went away ends the body
// with an error, not a hang or a signal.
TEST(ChunkedFillerTest, EmptyBodyAndBrokenConnection) {
  {
    TcpPair p;
    ChunkedFillerSender body(p.sender, 0);
    EXPECT_TRUE(body.Done());
    const ErrorOr<uint64_t> k = body.Step();
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(k.value(), 0u);
    shutdown(p.sender, SHUT_WR);
    char c;
    EXPECT_EQ(recv(p.receiver, &c, 1, 0), 0) << "nothing was written";
  }
  {
    TcpPair p;
    close(p.receiver);
    p.receiver = socket(AF_INET, SOCK_STREAM, 0);  // for the destructor
    ChunkedFillerSender body(p.sender, 64 * kBodyChunk);
    ErrorOr<uint64_t> k = uint64_t{0};
    for (int i = 0; i < 500 && k.ok(); ++i) {
      k = body.Step();
      if (!k.ok() && k.error().Is(ErrorCode::kWouldBlock)) {
        k = uint64_t{0};
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_FALSE(k.ok()) << "a closed peer must end the body";
    // The kernel tells a reset or a broken pipe, whichever it saw first.
    EXPECT_TRUE(k.error().Is(ErrorCode::kBrokenPipe) ||
                k.error().message() == "send: Connection reset by peer")
        << k.error().message();
    EXPECT_FALSE(body.Done());
  }
}

}  // namespace
}  // namespace ploz
