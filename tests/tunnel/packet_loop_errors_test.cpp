// The packet loop's threads when the device or the network keeps failing: they back off instead
// of spinning, log each kind of failure once per interval, count as the statistics promise
// (sent bytes even when the send failed, received bytes even when the device write failed),
// keep working once the failures stop, and still end promptly on shutdown. The device is one end
// of a socket pair; a device that answers EIO and a socket that keeps reporting an error are
// the loop's own system calls replaced for this test. The server's side is a WireGuard engine
// the test drives by hand.
#include "dns_filter/dns_builders.hpp"
#include "support/descriptor_tun.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/socket_pair_device.hpp"
#include "tunnel/loop_calls.hpp"
#include "tunnel/packet_loop.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using namespace corvane;
using namespace std::chrono_literals;
namespace support = corvane::testing;
using Kind = wireguard::TunnResult::Kind;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;
using support::eventually;
using support::recv_within;

namespace {

Bytes ipv4_packet(std::uint32_t seq, std::size_t size) {
  Bytes p(size, static_cast<std::uint8_t>(seq));
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  std::memcpy(p.data() + 20, &seq, sizeof seq);
  return p;
}

// The loop's device reads and writes and its socket receives, failing with the errno set here
// (0: the real call) and recording when each was made. One loop at a time uses them.
struct FailingCalls {
  static inline std::atomic<int> read_errno{0}, write_errno{0}, recv_errno{0};
  static inline std::atomic<int> writes_to_fail{0};  // -1: every write while write_errno is set
  static inline std::atomic<std::size_t> failed_writes{0};
  static inline std::mutex m;
  static inline std::vector<TimePoint> read_times, recv_times;

  static ssize_t read(int fd, void* buf, std::size_t n) {
    record(read_times);
    if (const int e = read_errno.load()) {
      errno = e;
      return -1;
    }
    return ::read(fd, buf, n);
  }
  static ssize_t write(int fd, const void* buf, std::size_t n) {
    const int e = write_errno.load();
    if (e != 0 && writes_to_fail.load() != 0) {
      if (writes_to_fail.load() > 0) --writes_to_fail;
      ++failed_writes;
      errno = e;
      return -1;
    }
    return ::write(fd, buf, n);
  }
  static int receive_messages(int fd, platform::UdpMessage* msgs, unsigned n) {
    record(recv_times);
    if (const int e = recv_errno.load()) {
      errno = e;
      return -1;
    }
    return platform::receive_messages(fd, msgs, n);
  }
  static void fail_writes(int e, int calls = -1) {
    writes_to_fail = calls;
    write_errno = e;
  }
  static std::vector<TimePoint> times(const std::vector<TimePoint>& t) {
    std::lock_guard g(m);
    return t;
  }

  FailingCalls() {
    read_errno = write_errno = recv_errno = 0;
    failed_writes = 0;
    std::lock_guard g(m);
    read_times.clear();
    recv_times.clear();
    previous = tunnel::replace_loop_calls_for_tests({&read, &write, &receive_messages});
  }
  ~FailingCalls() { tunnel::replace_loop_calls_for_tests(previous); }
  FailingCalls(const FailingCalls&) = delete;
  FailingCalls& operator=(const FailingCalls&) = delete;

 private:
  static void record(std::vector<TimePoint>& t) {
    std::lock_guard g(m);
    t.push_back(std::chrono::steady_clock::now());
  }
  tunnel::LoopSystemCalls previous{};
};

// A bonded carrier whose sends fail on demand. The loop's threads take its thread side, as they
// take the bonding layer's; the handshake and the timers send through send().
class FlakyCarrier : public tunnel::BondedTransport, public tunnel::BondedThreadIo {
 public:
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> d) override {
    const std::span<const std::uint8_t> one[] = {d};
    auto out = send_batch_now(one);
    if (out.sent == 0) co_return std::unexpected(std::move(*out.last_error));
    co_return d.size();
  }
  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "the loop's threads receive through the thread side";
    co_return std::unexpected(tunnel::datagram_error(boost::system::error_code(asio::error::operation_aborted)));
  }
  tunnel::BondedThreadIo* thread_io() override { return this; }

  tunnel::BatchOutcome send_batch_now(std::span<const std::span<const std::uint8_t>> datagrams) override {
    std::lock_guard g(m_);
    tunnel::BatchOutcome out;
    for (auto d : datagrams) {
      if (send_errno_ != 0) {
        ++out.failed;
        ++failed_sends_;
        out.last_error = tunnel::datagram_error(boost::system::error_code(send_errno_, boost::system::system_category()));
      } else {
        ++out.sent;
        sent_.emplace_back(d.begin(), d.end());
      }
    }
    return out;
  }
  bool receive_now(const std::function<void(std::span<const std::uint8_t>)>& take,
                   std::chrono::milliseconds limit) override {
    std::deque<Bytes> got;
    {
      std::unique_lock lk(m_);
      cv_.wait_for(lk, limit, [&] { return woken_ || !inbound_.empty(); });
      woken_ = false;
      got.swap(inbound_);
    }
    for (const auto& d : got) take(d);
    return true;
  }
  void wake_receiver() override {
    {
      std::lock_guard g(m_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  // A datagram "from the server".
  void push(Bytes d) {
    {
      std::lock_guard g(m_);
      inbound_.push_back(std::move(d));
    }
    cv_.notify_all();
  }
  void fail_sends(int e) {
    std::lock_guard g(m_);
    send_errno_ = e;
  }
  std::vector<Bytes> sent() {
    std::lock_guard g(m_);
    return sent_;
  }
  void clear_sent() {
    std::lock_guard g(m_);
    sent_.clear();
  }
  std::size_t failed_sends() {
    std::lock_guard g(m_);
    return failed_sends_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> inbound_;
  std::vector<Bytes> sent_;
  std::size_t failed_sends_ = 0;
  int send_errno_ = 0;
  bool woken_ = false;
};

enum class Carrier { direct_socket, bonded };

struct Harness {
  FailingCalls calls;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread io_thread;
  support::DescriptorTun tun;
  std::shared_ptr<FlakyCarrier> carrier = std::make_shared<FlakyCarrier>();
  int server_fd = -1;  // the server's socket, with the direct socket
  runtime::Watch<bool> shutdown{false};
  runtime::Watch<bool> finished{false};
  tunnel::SharedStats stats = std::make_shared<runtime::AsyncRwLock<state::ConnectionStats>>();
  std::unique_ptr<wireguard::Tunnel> server;
  Bytes sbuf = Bytes(65536);

  explicit Harness(Carrier kind, tunnel::LoopOptions options = {}) {
    const auto client_key = wireguard::generate_private_key();
    const auto server_key = wireguard::generate_private_key();
    server = support::server_engine(client_key, server_key);
    auto transport = kind == Carrier::bonded ? tunnel::TransportLayer(carrier) : direct_socket();
    EXPECT_TRUE(tunnel::run_tunnel(io.get_executor(), tun.device(), std::move(transport), client_key,
                                   wireguard::public_key_of(server_key), shutdown, stats, finished,
                                   std::move(options)));
    io_thread = std::thread([this] { io.run(); });
  }
  ~Harness() {
    (void)stops_within(3s);
    work.reset();
    io.stop();
    if (io_thread.joinable()) io_thread.join();
    if (server_fd >= 0) ::close(server_fd);
  }

  tunnel::TransportLayer direct_socket() {
    auto udp = support::loopback_udp(io);
    server_fd = udp.server_fd;
    return tunnel::TransportLayer(tunnel::DirectTransport{std::move(udp.loop)});
  }

  // The server answers the loop's initiation through the carrier; the loop confirms the session.
  void handshake() {
    ASSERT_TRUE(eventually([&] { return !carrier->sent().empty(); }, 2s)) << "no initiation";
    auto resp = server->decapsulate(carrier->sent().front(), sbuf);
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << wireguard::describe(resp);
    carrier->clear_sent();
    carrier->push(Bytes(resp.packet.begin(), resp.packet.end()));
    ASSERT_TRUE(eventually([&] { return !carrier->sent().empty(); }, 2s)) << "no confirmation";
    auto done = server->decapsulate(carrier->sent().front(), sbuf);
    ASSERT_EQ(done.kind, Kind::Done) << wireguard::describe(done);
    carrier->clear_sent();
  }

  // A packet "from the system" for the loop to read from the device.
  void push_to_device(const Bytes& p) {
    ASSERT_EQ(::send(tun.peer(), p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }

  state::ConnectionStats read_stats() {
    auto g = stats->try_read();
    return g ? **g : state::ConnectionStats{};
  }

  // Sends shutdown (from the runtime, as the tunnel manager does) and tells whether the loop
  // ended and closed the device within `limit`.
  bool stops_within(std::chrono::milliseconds limit) {
    asio::post(io, [this] { shutdown.send(true); });
    return eventually([&] { return finished.get() && tun.closed(); }, limit);
  }
};

// Gaps between consecutive calls.
std::vector<std::chrono::milliseconds> gaps(const std::vector<TimePoint>& t) {
  std::vector<std::chrono::milliseconds> out;
  for (std::size_t i = 1; i < t.size(); ++i) {
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]));
  }
  return out;
}

}  // namespace

TEST(PacketLoopErrors, RepeatedReadAndReceiveFailuresBackOffLogOnceAndStillStop) {
  struct Case {
    const char* name;
    std::atomic<int>& errno_to_fail;
    int error;
    const std::vector<TimePoint>& calls;
    const char* logged;
    // Something for the thread to read, so that it comes out of its wait and meets the failure.
    std::function<void(Harness&)> wake;
  };
  const Case cases[] = {
      {"device read", FailingCalls::read_errno, EIO, FailingCalls::read_times, "TUN read error",
       [](Harness& h) { h.push_to_device(ipv4_packet(1, 60)); }},
      {"socket receive", FailingCalls::recv_errno, ECONNREFUSED, FailingCalls::recv_times, "UDP recv error",
       [](Harness& h) {
         const Bytes d(32, 1);
         ASSERT_EQ(::send(h.server_fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture log;
    Harness h(Carrier::direct_socket);
    c.errno_to_fail = c.error;
    // Calls before this one may have succeeded (the loop's first look at an idle descriptor).
    const auto first_failing = FailingCalls::times(c.calls).size();
    c.wake(h);
    // 10, 20, 40, 80, 160 ms between the first six failing calls. A thread that does not pause
    // makes thousands of calls within the first pause (or never comes back for another).
    ASSERT_TRUE(eventually([&] { return FailingCalls::times(c.calls).size() >= first_failing + 6; }, 3s))
        << "the failing call was not retried";
    const auto all = FailingCalls::times(c.calls);
    const auto g = gaps(std::vector<TimePoint>(all.begin() + static_cast<std::ptrdiff_t>(first_failing), all.end()));
    ASSERT_GE(g.size(), 5u);
    auto expected = 10ms;
    for (std::size_t i = 0; i < g.size(); ++i) {
      EXPECT_GE(g[i], expected - 1ms) << "pause " << i;
      expected = std::min<std::chrono::milliseconds>(expected * 2, 1000ms);
    }
    EXPECT_EQ(log.count(c.logged), 1u) << "a repeating failure is logged once per interval";
    EXPECT_FALSE(h.finished.get()) << "failures alone must not end the loop";
    // Shutdown cuts the current pause short (320 ms at least by now).
    EXPECT_TRUE(h.stops_within(200ms)) << "the loop did not end promptly on shutdown";
  }
}

TEST(PacketLoopErrors, FailedSendsAndWritesAreCountedAndTrafficResumes) {
  support::LogCapture log;
  Harness h(Carrier::bonded);
  ASSERT_NO_FATAL_FAILURE(h.handshake());

  // Device -> network with every send failing: the bytes count as sent all the same.
  h.carrier->fail_sends(ENETUNREACH);
  std::uint64_t tx = 0;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto p = ipv4_packet(i, 100 + 50 * i);
    tx += p.size();
    h.push_to_device(p);
  }
  ASSERT_TRUE(eventually([&] { return h.carrier->failed_sends() >= 3 && h.read_stats().bytes_tx == tx; }, 2s))
      << "failed sends " << h.carrier->failed_sends() << ", bytes_tx " << h.read_stats().bytes_tx << " of " << tx;
  EXPECT_TRUE(h.carrier->sent().empty());

  // Network -> device with every write failing: the bytes count as received all the same.
  FailingCalls::fail_writes(EIO);
  std::uint64_t rx = 0;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto p = ipv4_packet(100 + i, 200 + 10 * i);
    rx += p.size();
    auto r = h.server->encapsulate(p, h.sbuf);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    h.carrier->push(Bytes(r.packet.begin(), r.packet.end()));
  }
  ASSERT_TRUE(eventually([&] { return FailingCalls::failed_writes >= 3 && h.read_stats().bytes_rx == rx; }, 2s))
      << "failed writes " << FailingCalls::failed_writes << ", bytes_rx " << h.read_stats().bytes_rx << " of " << rx;
  EXPECT_EQ(h.read_stats().bytes_tx, tx);

  EXPECT_EQ(log.count("UDP send error"), 1u);
  EXPECT_EQ(log.count("TUN write error"), 1u);

  // Once the failures stop, packets go through both ways again.
  h.carrier->fail_sends(0);
  FailingCalls::fail_writes(0, 0);
  const auto out = ipv4_packet(7, 300);
  h.push_to_device(out);
  ASSERT_TRUE(eventually([&] { return !h.carrier->sent().empty(); }, 2s));
  auto opened = h.server->decapsulate(h.carrier->sent().back(), h.sbuf);
  ASSERT_EQ(opened.kind, Kind::WriteToTunnelV4) << wireguard::describe(opened);
  EXPECT_EQ(Bytes(opened.packet.begin(), opened.packet.end()), out);

  const auto in = ipv4_packet(8, 120);
  auto sealed = h.server->encapsulate(in, h.sbuf);
  ASSERT_EQ(sealed.kind, Kind::WriteToNetwork);
  h.carrier->push(Bytes(sealed.packet.begin(), sealed.packet.end()));
  EXPECT_EQ(recv_within(h.tun.peer(), 2s), in);

  EXPECT_TRUE(h.stops_within(200ms));
}

// With a DNS filter, a blocked query is answered on the device at once: nothing goes to the
// server and nothing is counted. An allowed query, or any query while the filter is off, is
// sealed and sent like every other packet. A failed answer write is logged, still not sent.
TEST(PacketLoopDnsFilter, BlockedQueriesAnsweredOnTheDeviceOthersSent) {
  namespace dns = corvane::dns_filter;
  const std::string_view blocked[] = {"example.com"};
  auto filter = std::make_shared<dns::DnsFilter>(*dns::domain_set_of(blocked));
  support::LogCapture log;
  Harness h(Carrier::bonded, tunnel::LoopOptions{.initiate = true, .dns_filter = filter});
  ASSERT_NO_FATAL_FAILURE(h.handshake());

  const Bytes query = dns::testing::query_packet();  // ads.example.com A
  h.push_to_device(query);
  const Bytes answer = recv_within(h.tun.peer(), 2s);
  ASSERT_GE(answer.size(), 28u + 12u) << "no answer on the device";
  EXPECT_EQ(Bytes(answer.begin() + 12, answer.begin() + 20), (Bytes{10, 99, 0, 53, 10, 0, 0, 2}));
  EXPECT_EQ(answer[28], 0xab) << "the query's ID";

  dns::testing::Query allowed_query;
  allowed_query.labels = {"www", "example", "org"};
  const Bytes allowed = dns::testing::query_packet(allowed_query);
  h.push_to_device(allowed);
  ASSERT_TRUE(eventually([&] { return !h.carrier->sent().empty(); }, 2s)) << "the allowed query was not sent";
  // The device is read in order: had the blocked query gone to the server, it would be first.
  auto opened = h.server->decapsulate(h.carrier->sent().front(), h.sbuf);
  ASSERT_EQ(opened.kind, Kind::WriteToTunnelV4) << wireguard::describe(opened);
  EXPECT_EQ(Bytes(opened.packet.begin(), opened.packet.end()), allowed) << "the blocked query went to the server";
  EXPECT_TRUE(eventually([&] { return h.read_stats().bytes_tx == allowed.size(); }, 2s));
  EXPECT_EQ(h.read_stats().bytes_tx, allowed.size()) << "only the allowed query is counted";
  h.carrier->clear_sent();

  filter->enabled->store(false);
  const auto queries_before = filter->query_count->load();
  h.push_to_device(query);
  ASSERT_TRUE(eventually([&] { return !h.carrier->sent().empty(); }, 2s)) << "filter off: the query was not sent";
  EXPECT_EQ(filter->query_count->load(), queries_before) << "a switched-off filter counts nothing";
  EXPECT_TRUE(recv_within(h.tun.peer(), 0ms).empty()) << "filter off: an answer on the device";
  h.carrier->clear_sent();

  filter->enabled->store(true);
  FailingCalls::fail_writes(ENOBUFS, 1);
  h.push_to_device(query);
  ASSERT_TRUE(eventually([&] { return FailingCalls::failed_writes == 1 && filter->blocked_count->load() == 2; }, 2s));
  // Then an allowed packet behind it: once it is sent, the answer's turn has passed.
  h.push_to_device(allowed);
  ASSERT_TRUE(eventually([&] { return !h.carrier->sent().empty(); }, 2s));
  EXPECT_EQ(log.count("TUN write (DNS block) error: "), 1u);
  auto next = h.server->decapsulate(h.carrier->sent().front(), h.sbuf);
  ASSERT_EQ(next.kind, Kind::WriteToTunnelV4) << wireguard::describe(next);
  EXPECT_EQ(Bytes(next.packet.begin(), next.packet.end()), allowed)
      << "an answer that could not be written sends the query nonetheless";
  EXPECT_EQ(filter->blocked_count->load(), 2u);
  EXPECT_TRUE(h.stops_within(2s));
}
