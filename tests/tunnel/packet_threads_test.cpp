// The packet loop's threaded data path without root: the "device" is one end of a
// SOCK_SEQPACKET socket pair (one packet per read and write, like a TUN descriptor) and the
// server is a WireGuard engine driven by the test over a UDP socket on 127.0.0.1. Checks the
// handshake, bursts both ways arriving whole and in order, the statistics, and that shutdown
// ends both threads and closes the device.
#include "dns_filter/dns_builders.hpp"
#include "support/socket_pair_device.hpp"
#include "tunnel/packet_loop.hpp"
#include "wireguard/keys.hpp"
#include "support/eventually.hpp"
#include "wireguard/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace corvane;
using namespace std::chrono_literals;
using Kind = wireguard::TunnResult::Kind;
using corvane::testing::ipv4_packet;
using corvane::testing::recv_within;
using corvane::testing::SocketPairDevice;

namespace {

struct Fixture : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread io_thread;
  int app_fd = -1;   // the system's side of the "device"
  int server_fd = -1;
  std::unique_ptr<wireguard::Tunnel> server;
  std::vector<std::uint8_t> sbuf = std::vector<std::uint8_t>(65536);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  runtime::Watch<bool> shutdown{false};
  runtime::Watch<bool> finished{false};
  tunnel::SharedStats stats = std::make_shared<runtime::AsyncRwLock<state::ConnectionStats>>();
  tunnel::LoopOptions options;  // set before SetUp by a fixture that needs others

  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    app_fd = sv[0];
    const auto client_key = wireguard::generate_private_key();
    const auto server_key = wireguard::generate_private_key();
    server = corvane::testing::server_engine(client_key, server_key);
    ASSERT_TRUE(server);

    auto udp = corvane::testing::loopback_udp(io);
    server_fd = udp.server_fd;

    tunnel::run_tunnel(io.get_executor(), std::make_unique<SocketPairDevice>(sv[1], closed),
                       tunnel::TransportLayer(tunnel::DirectTransport{std::move(udp.loop)}), client_key,
                       wireguard::public_key_of(server_key), shutdown, stats, finished, options);
    io_thread = std::thread([this] { io.run(); });
  }

  // From the runtime, as the tunnel manager does.
  void stop() {
    asio::post(io, [this] { shutdown.send(true); });
  }

  // Whether the loop signals its end within `limit`.
  bool finishes_within(std::chrono::milliseconds limit) {
    auto ended = asio::co_spawn(io, finished.wait_until_for([](bool v) { return v; }, limit), asio::use_future);
    return ended.wait_for(limit + 10s) == std::future_status::ready && ended.get();
  }

  void TearDown() override {
    stop();
    (void)finishes_within(3s);
    work.reset();
    io.stop();
    if (io_thread.joinable()) io_thread.join();
    if (app_fd >= 0) ::close(app_fd);
    if (server_fd >= 0) ::close(server_fd);
  }

  // The server's side of the handshake the loop starts.
  void answer_handshake() {
    auto init = recv_within(server_fd, 3s);
    ASSERT_FALSE(init.empty()) << "no handshake initiation from the loop";
    auto resp = server->decapsulate(init, sbuf);
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << wireguard::describe(resp);
    ASSERT_EQ(::send(server_fd, resp.packet.data(), resp.packet.size(), 0), static_cast<ssize_t>(resp.packet.size()));
    auto confirm = recv_within(server_fd, 3s);
    ASSERT_FALSE(confirm.empty()) << "the loop did not confirm the session";
    auto done = server->decapsulate(confirm, sbuf);
    ASSERT_EQ(done.kind, Kind::Done) << wireguard::describe(done);
  }

  state::ConnectionStats read_stats() {
    auto g = stats->try_read();
    return g ? **g : state::ConnectionStats{};
  }
};

using PacketThreads = Fixture;

TEST_F(PacketThreads, BurstsBothWaysArriveWholeAndInOrderAndAreCounted) {
  ASSERT_NO_FATAL_FAILURE(answer_handshake());
  // Bursts of 50: more than the device side takes per wake-up at times, and few enough that the
  // test's own UDP socket (default buffer, not root) never has to drop one.
  constexpr std::uint32_t kPackets = 300, kBurst = 50;

  // Device -> server: each burst is written before the server reads any of it.
  std::uint64_t tx_bytes = 0;
  for (std::uint32_t first = 0; first < kPackets; first += kBurst) {
    for (std::uint32_t i = first; i < first + kBurst; ++i) {
      const auto p = ipv4_packet(i);
      ASSERT_EQ(::send(app_fd, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
      tx_bytes += p.size();
    }
    for (std::uint32_t i = first; i < first + kBurst; ++i) {
      auto d = recv_within(server_fd, 3s);
      ASSERT_FALSE(d.empty()) << "datagram " << i << " did not arrive";
      auto r = server->decapsulate(d, sbuf);
      ASSERT_EQ(r.kind, Kind::WriteToTunnelV4) << i << ": " << wireguard::describe(r);
      ASSERT_EQ(std::vector<std::uint8_t>(r.packet.begin(), r.packet.end()), ipv4_packet(i)) << "packet " << i;
    }
  }

  // Server -> device.
  std::uint64_t rx_bytes = 0;
  for (std::uint32_t first = 0; first < kPackets; first += kBurst) {
    for (std::uint32_t i = first; i < first + kBurst; ++i) {
      const auto p = ipv4_packet(1000 + i);
      auto r = server->encapsulate(p, sbuf);
      ASSERT_EQ(r.kind, Kind::WriteToNetwork);
      ASSERT_EQ(::send(server_fd, r.packet.data(), r.packet.size(), 0), static_cast<ssize_t>(r.packet.size()));
      rx_bytes += p.size();
    }
    for (std::uint32_t i = first; i < first + kBurst; ++i) {
      auto p = recv_within(app_fd, 3s);
      ASSERT_EQ(p, ipv4_packet(1000 + i)) << "packet " << i << " written to the device";
    }
  }

  // Server -> device as one segmented send (UDP_SEGMENT): the loop's socket asks for receive
  // offload, so the kernel may hand it the whole run as one message, which the loop must split.
  std::vector<std::uint8_t> run;
  constexpr std::uint32_t kRun = 40;
  std::size_t seg = 0;
  for (std::uint32_t i = 0; i < kRun; ++i) {
    auto p = ipv4_packet(5000 + i);
    p.resize(1000);  // all the same length, so all datagrams are too
    p[2] = 1000 >> 8;
    p[3] = 1000 & 0xff;
    auto r = server->encapsulate(p, sbuf);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    seg = r.packet.size();
    run.insert(run.end(), r.packet.begin(), r.packet.end());
    rx_bytes += p.size();
  }
  {
    iovec iov{run.data(), run.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
    if (::sendmsg(server_fd, &h, 0) != static_cast<ssize_t>(run.size())) {
      // A kernel without segmentation offload: the same datagrams one by one.
      for (std::size_t at = 0; at < run.size(); at += seg) ASSERT_GT(::send(server_fd, run.data() + at, seg, 0), 0);
    }
  }
  for (std::uint32_t i = 0; i < kRun; ++i) {
    auto p = recv_within(app_fd, 3s);
    ASSERT_EQ(p.size(), 1000u) << "packet " << i << " of the segmented run";
    std::uint32_t seq = 0;
    std::memcpy(&seq, p.data() + 20, sizeof seq);
    EXPECT_EQ(seq, 5000 + i);
  }

  // The counts land after each batch.
  state::ConnectionStats s;
  (void)corvane::testing::eventually([&] {
    s = read_stats();
    return s.bytes_tx == tx_bytes && s.bytes_rx == rx_bytes;
  });
  EXPECT_EQ(s.bytes_tx, tx_bytes);
  EXPECT_EQ(s.bytes_rx, rx_bytes);

  // Shutdown stops the threads (idle in poll or waiting for a batch) and closes the device.
  stop();
  EXPECT_TRUE(finishes_within(3s)) << "the loop did not end within 3 s of the shutdown signal";
  EXPECT_TRUE(closed->load());
}

TEST_F(PacketThreads, PacketsBeforeTheHandshakeAreHeldAndSentAfterIt) {
  // Written while no session exists: the engine queues them (the first is also what makes the
  // loop's initiation, or rides along with it) and sends them once the handshake completes.
  for (std::uint32_t i = 0; i < 5; ++i) {
    const auto p = ipv4_packet(i);
    ASSERT_EQ(::send(app_fd, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }
  // Answer only once the loop has taken all five off the device, so that all of them are held
  // (one still being read while the session comes up could go out between held ones).
  ASSERT_TRUE(corvane::testing::eventually([&] {
    int unread = -1;
    return ::ioctl(app_fd, SIOCOUTQ, &unread) == 0 && unread == 0;
  })) << "the loop did not take the packets off the device";
  auto init = recv_within(server_fd, 3s);
  ASSERT_FALSE(init.empty());
  auto resp = server->decapsulate(init, sbuf);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << wireguard::describe(resp);
  ASSERT_EQ(::send(server_fd, resp.packet.data(), resp.packet.size(), 0), static_cast<ssize_t>(resp.packet.size()));
  std::uint32_t delivered = 0;
  for (int k = 0; k < 20 && delivered < 5; ++k) {
    auto d = recv_within(server_fd, 3s);
    ASSERT_FALSE(d.empty()) << "only " << delivered << " of the held packets arrived";
    auto r = server->decapsulate(d, sbuf);
    if (r.kind == Kind::Done) continue;  // an initiation repeated by the device side, or a keepalive
    if (r.kind == Kind::WriteToNetwork) continue;
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4) << wireguard::describe(r);
    EXPECT_EQ(std::vector<std::uint8_t>(r.packet.begin(), r.packet.end()), ipv4_packet(delivered));
    ++delivered;
  }
  EXPECT_EQ(delivered, 5u);
}

}  // namespace

// The threaded path with a DNS filter: a blocked query comes back on the device at once and
// never reaches the server or the counts; the allowed query after it is sealed and sent.
struct PacketThreadsDnsFilter : Fixture {
  std::shared_ptr<dns_filter::DnsFilter> filter;
  void SetUp() override {
    const std::string_view blocked[] = {"example.com"};
    filter = std::make_shared<dns_filter::DnsFilter>(*dns_filter::domain_set_of(blocked));
    options.dns_filter = filter;
    Fixture::SetUp();
  }
};

TEST_F(PacketThreadsDnsFilter, BlockedQueryAnsweredOnTheDeviceAllowedOneSent) {
  namespace dns = corvane::dns_filter::testing;
  ASSERT_NO_FATAL_FAILURE(answer_handshake());
  const auto query = dns::query_packet();  // ads.example.com A
  ASSERT_EQ(::send(app_fd, query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
  const auto answer = recv_within(app_fd, 3s);
  ASSERT_GE(answer.size(), 28u + 12u) << "no answer on the device";
  EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 12, answer.begin() + 20),
            (std::vector<std::uint8_t>{10, 99, 0, 53, 10, 0, 0, 2}));
  EXPECT_EQ(dns_filter::internet_checksum(std::span(answer).first(20)), 0);

  dns::Query other;
  other.labels = {"www", "example", "org"};
  const auto allowed = dns::query_packet(other);
  ASSERT_EQ(::send(app_fd, allowed.data(), allowed.size(), 0), static_cast<ssize_t>(allowed.size()));
  // The first datagram the server gets is the allowed query: the blocked one never left.
  const auto d = recv_within(server_fd, 3s);
  ASSERT_FALSE(d.empty()) << "the allowed query was not sent";
  auto r = server->decapsulate(d, sbuf);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4) << wireguard::describe(r);
  EXPECT_EQ(std::vector<std::uint8_t>(r.packet.begin(), r.packet.end()), allowed);
  (void)corvane::testing::eventually([&] { return read_stats().bytes_tx >= allowed.size(); });
  EXPECT_EQ(read_stats().bytes_tx, allowed.size()) << "only the allowed query is counted";
  EXPECT_EQ(filter->query_count->load(), 2u);
  EXPECT_EQ(filter->blocked_count->load(), 1u);
}
