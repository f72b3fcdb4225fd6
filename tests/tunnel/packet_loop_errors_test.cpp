// The packet loop's coroutine path (a bonded carrier, or a device without a descriptor) when the
// device or the carrier keeps failing: it backs off instead of spinning, logs each kind of
// failure once per interval, counts as the statistics promise (sent bytes even when the send
// failed, received bytes even when the device write failed), keeps working once the failures
// stop, and still ends promptly on shutdown. The server's side is a WireGuard engine the test
// drives by hand.
#include "dns_filter/dns_builders.hpp"
#include "support/fake_tun.hpp"
#include "support/log_capture.hpp"
#include "tunnel/packet_loop.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/tunnel.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace asio = boost::asio;
using namespace corvane;
using namespace std::chrono_literals;
namespace support = corvane::testing;
using Kind = wireguard::TunnResult::Kind;
using support::Bytes;

namespace {

Bytes ipv4_packet(std::uint32_t seq, std::size_t size) {
  Bytes p(size, static_cast<std::uint8_t>(seq));
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  std::memcpy(p.data() + 20, &seq, sizeof seq);
  return p;
}

struct Harness {
  asio::io_context io;
  std::shared_ptr<support::FakeTun> tun = std::make_shared<support::FakeTun>(io.get_executor());
  std::shared_ptr<support::FakeCarrier> carrier = std::make_shared<support::FakeCarrier>(io.get_executor());
  runtime::Watch<bool> shutdown{false};
  runtime::Watch<bool> finished{false};
  tunnel::SharedStats stats = std::make_shared<runtime::AsyncRwLock<state::ConnectionStats>>();
  std::unique_ptr<wireguard::Tunnel> server;
  Bytes sbuf = Bytes(65536);

  explicit Harness(tunnel::LoopOptions options = {}) {
    const auto client_key = wireguard::generate_private_key();
    const auto server_key = wireguard::generate_private_key();
    wireguard::TunnelConfig cfg;
    cfg.private_key = server_key;
    cfg.peer_public_key = wireguard::public_key_of(client_key);
    cfg.local_index = 9;
    server = std::move(*wireguard::Tunnel::create(std::move(cfg)));
    tunnel::run_tunnel(io.get_executor(), tun->device(), tunnel::TransportLayer(carrier), client_key,
                       wireguard::public_key_of(server_key), shutdown, stats, finished, std::move(options));
  }

  // Runs the loop until `done` holds or `limit` passes; whether it held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io.restart();
      io.run_for(2ms);
    }
    return true;
  }
  void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }

  // The server answers the loop's initiation; the loop confirms the session.
  void handshake() {
    ASSERT_TRUE(run_until([&] { return !carrier->sent().empty(); }, 2s)) << "no initiation";
    auto resp = server->decapsulate(carrier->sent().front(), sbuf);
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << wireguard::describe(resp);
    carrier->sent().clear();
    carrier->push(Bytes(resp.packet.begin(), resp.packet.end()));
    ASSERT_TRUE(run_until([&] { return !carrier->sent().empty(); }, 2s)) << "no confirmation";
    auto done = server->decapsulate(carrier->sent().front(), sbuf);
    ASSERT_EQ(done.kind, Kind::Done) << wireguard::describe(done);
    carrier->sent().clear();
  }

  state::ConnectionStats read_stats() {
    auto g = stats->try_read();
    return g ? **g : state::ConnectionStats{};
  }

  // Sends shutdown and tells whether the loop ended and closed the device within `limit`.
  bool stops_within(std::chrono::milliseconds limit) {
    shutdown.send(true);
    return run_until([&] { return finished.get() && tun->closed(); }, limit);
  }
};

// Gaps between consecutive calls.
std::vector<std::chrono::milliseconds> gaps(const std::vector<support::TimePoint>& t) {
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
    std::function<void(Harness&)> break_it;
    std::function<const std::vector<support::TimePoint>&(Harness&)> calls;
    const char* logged;
  };
  const Case cases[] = {
      {"device read", [](Harness& h) { h.tun->fail_reads(std::make_error_code(std::errc::io_error)); },
       [](Harness& h) -> const std::vector<support::TimePoint>& { return h.tun->read_times(); }, "TUN read error"},
      {"carrier receive",
       [](Harness& h) { h.carrier->fail_recvs(std::make_error_code(std::errc::connection_refused)); },
       [](Harness& h) -> const std::vector<support::TimePoint>& { return h.carrier->recv_times(); },
       "UDP recv error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture log;
    Harness h;
    c.break_it(h);
    h.run_for(1300ms);
    const auto g = gaps(c.calls(h));
    // 10, 20, 40, 80, 160, 320, 640 ms: seven pauses fill 1.27 s. A loop that does not pause
    // makes thousands of calls (or never comes back to make a second one).
    ASSERT_GE(g.size(), 4u) << "the failing call was not retried";
    EXPECT_LE(g.size(), 8u) << "retries do not back off";
    auto expected = 10ms;
    for (std::size_t i = 0; i < g.size(); ++i) {
      EXPECT_GE(g[i], expected - 1ms) << "pause " << i;
      expected = std::min<std::chrono::milliseconds>(expected * 2, 1000ms);
    }
    EXPECT_EQ(log.count(c.logged), 1u) << "a repeating failure is logged once per interval";
    EXPECT_FALSE(h.finished.get()) << "failures alone must not end the loop";
    // Shutdown cuts the current pause short (the last one is 640 ms long).
    EXPECT_TRUE(h.stops_within(200ms)) << "the loop did not end promptly on shutdown";
  }
}

TEST(PacketLoopErrors, FailedSendsAndWritesAreCountedAndTrafficResumes) {
  support::LogCapture log;
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.handshake());

  // Device -> network with every send failing: the bytes count as sent all the same.
  h.carrier->fail_sends(std::make_error_code(std::errc::network_unreachable));
  std::uint64_t tx = 0;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto p = ipv4_packet(i, 100 + 50 * i);
    tx += p.size();
    h.tun->push(p);
  }
  ASSERT_TRUE(h.run_until([&] { return h.carrier->failed_sends() >= 3 && h.read_stats().bytes_tx == tx; }, 2s))
      << "failed sends " << h.carrier->failed_sends() << ", bytes_tx " << h.read_stats().bytes_tx << " of " << tx;
  EXPECT_TRUE(h.carrier->sent().empty());

  // Network -> device with every write failing: the bytes count as received all the same.
  h.tun->fail_writes(std::make_error_code(std::errc::io_error));
  std::uint64_t rx = 0;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto p = ipv4_packet(100 + i, 200 + 10 * i);
    rx += p.size();
    auto r = h.server->encapsulate(p, h.sbuf);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    h.carrier->push(Bytes(r.packet.begin(), r.packet.end()));
  }
  ASSERT_TRUE(h.run_until([&] { return h.tun->failed_writes() >= 3 && h.read_stats().bytes_rx == rx; }, 2s))
      << "failed writes " << h.tun->failed_writes() << ", bytes_rx " << h.read_stats().bytes_rx << " of " << rx;
  EXPECT_EQ(h.read_stats().bytes_tx, tx);

  EXPECT_EQ(log.count("UDP send error"), 1u);
  EXPECT_EQ(log.count("TUN write error"), 1u);

  // Once the failures stop, packets go through both ways again.
  h.carrier->fail_sends({}, 0);
  h.tun->fail_writes({}, 0);
  const auto out = ipv4_packet(7, 300);
  h.tun->push(out);
  ASSERT_TRUE(h.run_until([&] { return !h.carrier->sent().empty(); }, 2s));
  auto opened = h.server->decapsulate(h.carrier->sent().back(), h.sbuf);
  ASSERT_EQ(opened.kind, Kind::WriteToTunnelV4) << wireguard::describe(opened);
  EXPECT_EQ(Bytes(opened.packet.begin(), opened.packet.end()), out);

  const auto in = ipv4_packet(8, 120);
  auto sealed = h.server->encapsulate(in, h.sbuf);
  ASSERT_EQ(sealed.kind, Kind::WriteToNetwork);
  const auto writes_before = h.tun->written().size();
  h.carrier->push(Bytes(sealed.packet.begin(), sealed.packet.end()));
  ASSERT_TRUE(h.run_until([&] { return h.tun->written().size() > writes_before; }, 2s));
  EXPECT_EQ(h.tun->written().back(), in);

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
  Harness h(tunnel::LoopOptions{.initiate = true, .dns_filter = filter});
  h.handshake();

  const Bytes query = dns::testing::query_packet();  // ads.example.com A
  h.tun->push(query);
  ASSERT_TRUE(h.run_until([&] { return !h.tun->written().empty(); }, 2s)) << "no answer on the device";
  const Bytes& answer = h.tun->written().front();
  ASSERT_GE(answer.size(), 28u + 12u);
  EXPECT_EQ(Bytes(answer.begin() + 12, answer.begin() + 20), (Bytes{10, 99, 0, 53, 10, 0, 0, 2}));
  EXPECT_EQ(answer[28], 0xab) << "the query's ID";
  h.run_for(50ms);
  EXPECT_TRUE(h.carrier->sent().empty()) << "the blocked query went to the server";
  EXPECT_EQ(h.read_stats().bytes_tx, 0u);

  dns::testing::Query allowed_query;
  allowed_query.labels = {"www", "example", "org"};
  const Bytes allowed = dns::testing::query_packet(allowed_query);
  h.tun->push(allowed);
  ASSERT_TRUE(h.run_until([&] { return !h.carrier->sent().empty(); }, 2s)) << "the allowed query was not sent";
  auto opened = h.server->decapsulate(h.carrier->sent().front(), h.sbuf);
  ASSERT_EQ(opened.kind, Kind::WriteToTunnelV4) << wireguard::describe(opened);
  EXPECT_EQ(Bytes(opened.packet.begin(), opened.packet.end()), allowed);
  EXPECT_TRUE(h.run_until([&] { return h.read_stats().bytes_tx == allowed.size(); }, 2s));
  h.carrier->sent().clear();

  filter->enabled->store(false);
  const auto queries_before = filter->query_count->load();
  h.tun->push(query);
  ASSERT_TRUE(h.run_until([&] { return !h.carrier->sent().empty(); }, 2s)) << "filter off: the query was not sent";
  EXPECT_EQ(filter->query_count->load(), queries_before) << "a switched-off filter counts nothing";
  EXPECT_EQ(h.tun->written().size(), 1u);
  h.carrier->sent().clear();

  filter->enabled->store(true);
  h.tun->fail_writes(std::make_error_code(std::errc::no_buffer_space), 1);
  h.tun->push(query);
  ASSERT_TRUE(h.run_until([&] { return h.tun->failed_writes() == 1; }, 2s));
  h.run_for(50ms);
  EXPECT_EQ(log.count("TUN write (DNS block) error: "), 1u);
  EXPECT_TRUE(h.carrier->sent().empty()) << "an answer that could not be written sends the query nonetheless";
  EXPECT_EQ(filter->blocked_count->load(), 2u);
  EXPECT_TRUE(h.stops_within(2s));
}
