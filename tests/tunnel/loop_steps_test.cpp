// Pieces every data path of the packet loop uses: the log throttle (with a clock moved by
// hand), the back-off steps, and the send batch's segmented runs over a loopback socket.
#include "support/fake_clock.hpp"
#include "tunnel/loop_state.hpp"
#include "tunnel/udp_batch.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

using namespace corvane::tunnel;
using namespace std::chrono_literals;

TEST(LoopSteps, ThrottleLogsOncePerIntervalAndCountsWhatItLeftOut) {
  corvane::testing::FakeClock clock;
  detail::Throttle t;
  struct Step {
    std::chrono::milliseconds advance;
    bool logged;
    std::uint64_t suppressed;  // reported with a logged line
  };
  const Step steps[] = {
      {0ms, true, 0},      // the first failure is logged
      {1ms, false, 0},     // repeats within the interval are not
      {4000ms, false, 0},
      {998ms, false, 0},   // 4,999 ms after the logged one
      {1ms, true, 3},      // 5 s after: logged, with the three left out
      {5000ms, true, 0},   // nothing left out since
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    clock.advance(steps[i].advance);
    std::uint64_t suppressed = 99;
    EXPECT_EQ(t.allow(clock.now(), suppressed), steps[i].logged) << "step " << i;
    if (steps[i].logged) { EXPECT_EQ(suppressed, steps[i].suppressed) << "step " << i; }
  }
}

TEST(LoopSteps, BackoffDoublesToOneSecondAndStartsOver) {
  detail::Backoff b;
  std::vector<long> got;
  for (int i = 0; i < 9; ++i) got.push_back(b.next().count());
  EXPECT_EQ(got, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.reset();
  EXPECT_EQ(b.next(), 10ms);
}

TEST(LoopSteps, SendBatchKeepsDatagramBoundariesAndOrder) {
  // Two UDP sockets on 127.0.0.1 connected to each other; the receiver takes no offload, so
  // a segmented run reaches it as the datagrams it was made of.
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int big = 1 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  // Runs of equal sizes broken by a short datagram, a longer one and the run limits.
  std::vector<std::size_t> sizes{1000, 1000, 1000, 1000, 1000, 400, 1200, 1200, 1200, 1300, 900};
  for (int i = 0; i < 70; ++i) sizes.push_back(500);  // more than one run may hold
  for (const bool gso : {false, enable_offloads(tx).gso}) {
    SCOPED_TRACE(gso ? "with segmentation offload" : "without");
    UdpSendBatch batch(256 * 1024);
    batch.set_gso(gso);
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_TRUE(batch.fits(sizes[i])) << i;
      auto room = batch.room();
      std::memset(room.data(), static_cast<int>(i + 1), sizes[i]);
      batch.add(room.first(sizes[i]));
      sent.emplace_back(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(sizes[i]));
      if (!batch.fits(500)) {
        ASSERT_EQ(batch.send_some(tx).state, UdpSendBatch::Progress::done);
        batch.clear();
      }
    }
    ASSERT_EQ(batch.send_some(tx).state, UdpSendBatch::Progress::done);
    batch.clear();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      pollfd p{rx, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1) << "datagram " << i << " did not arrive";
      std::vector<std::uint8_t> buf(65536);
      const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      buf.resize(static_cast<std::size_t>(n));
      ASSERT_EQ(buf, sent[i]) << "datagram " << i;
    }
  }
  ::close(tx);
  ::close(rx);
}
