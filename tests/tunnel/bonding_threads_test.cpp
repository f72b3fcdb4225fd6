// The bonded carrier driven from plain threads, as the packet loop's threads drive it: datagrams
// that arrive out of order over two links come out of receive_now in sequence order, a held
// gap is given up without waiting for the caller's limit, a waiting receiver is woken and sees
// the layer stop; send_batch_now from several threads at once, with the link table's writers
// running, gives each datagram one number and counts on each link exactly what that link
// carried. Then the whole loop on its threads over the layer: handshake, bursts both ways in
// order, and a shutdown that ends the threads and closes the device.
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/socket_pair_device.hpp"
#include "tunnel/bonding/layer.hpp"
#include "tunnel/bonding_peer.hpp"
#include "tunnel/packet_loop.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::tunnel::bonding;
using corvane::testing::data_datagram;
using corvane::testing::Peer;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rc = corvane::relay_common;
using Kind = wireguard::TunnResult::Kind;
using corvane::testing::ipv4_packet;
using corvane::testing::recv_within;
using corvane::testing::SocketPairDevice;

namespace {

std::optional<rc::BondingHeader> header_of(std::span<const std::uint8_t> d) {
  auto h = rc::BondingHeader::read_from(d);
  if (!std::holds_alternative<rc::BondingHeader>(h)) return std::nullopt;
  return std::get<rc::BondingHeader>(h);
}

struct ThreadsTest : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Peer peer;
  std::shared_ptr<BondingLayer> layer;
  // Two links, both on loopback: the names only label them, so they are not pinned.
  std::vector<platform::InterfaceAddress> interfaces = {
      {"eth0", asio::ip::make_address("127.0.0.1"), 1}, {"wlan0", asio::ip::make_address("127.0.0.2"), 2}};

  void start(std::uint8_t mode) {
    BondingOptions o;
    o.channels.discover = [this] { return interfaces; };
    o.channels.pin = nullptr;
    o.monitor_interval = 0ms;
    layer = std::make_shared<BondingLayer>(io.get_executor(), peer.endpoint(), mode, rc::SessionToken{}, std::move(o));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    layer->start();
    ASSERT_TRUE(asio::co_spawn(io, layer->wait_first_discovery(2s), asio::use_future).get());
  }
  void TearDown() override {
    if (layer) layer->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::ip::udp::endpoint endpoint_of(const char* name) {
    auto t = layer->channels()->try_read();
    return (*t)->find_by_name(name)->socket->local_endpoint();
  }
  std::uint16_t id_of(const char* name) {
    auto t = layer->channels()->try_read();
    return (*t)->find_by_name(name)->id;
  }
  std::uint64_t counted(std::uint16_t id) {
    auto t = layer->channels()->try_read();
    return (*t)->find(id)->bytes_since_sample.load();
  }
  // receive_now until `count` datagrams came or `within` passed; their first bytes.
  std::vector<std::uint8_t> take(std::size_t count, std::chrono::milliseconds limit, std::chrono::seconds within = 5s) {
    std::vector<std::uint8_t> got;
    const auto until = std::chrono::steady_clock::now() + within;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      layer->receive_now([&](std::span<const std::uint8_t> d) { got.push_back(d.empty() ? 0xff : d[0]); }, limit);
    }
    return got;
  }
};

// What the links' receive tasks queued, in the order they queued it (handed over directly, so
// the whole case is queued before the receiver looks and no reorder wait runs out early on a
// loaded machine; the sockets' path is the loop test's below).
TEST_F(ThreadsTest, WhatArrivesOutOfOrderIsHandedInOrder) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> arrivals;
    std::vector<std::uint8_t> want;
    std::uint64_t gaps;
  } cases[] = {
      {"in order", {0, 1, 2, 3}, {0, 1, 2, 3}, 0},
      {"each pair swapped", {1, 0, 3, 2}, {0, 1, 2, 3}, 0},
      {"one straggler last", {0, 2, 3, 1}, {0, 1, 2, 3}, 0},
      {"copies from both links, once each", {0, 0, 1, 1}, {0, 1}, 0},
      // Never filled: given up after the reorder wait, long before the caller's limit.
      {"a gap given up", {0, 2, 3}, {0, 2, 3}, 1},
  };
  start(MODE_SPEED);
  std::uint32_t base = 0;
  for (const auto& c : cases) {
    std::uint32_t top = 0;
    std::vector<ReceivedData> entries;
    for (const std::uint32_t a : c.arrivals) {
      rc::BondingHeader h;
      h.sequence = base + a;
      entries.push_back({h, {static_cast<std::uint8_t>(a)}});
      top = std::max(top, a);
    }
    ASSERT_TRUE(asio::co_spawn(io, layer->on_data_batch(std::move(entries)), asio::use_future).get());
    const auto gaps_before = layer->reorder_stats().gaps;
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = take(c.want.size(), 30s);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << c.what << ": a held gap waited for the caller's limit";
    EXPECT_EQ(layer->reorder_stats().gaps - gaps_before, c.gaps) << c.what;
    // Nothing more comes out of this case.
    EXPECT_TRUE(take(1, 20ms, 0s).empty()) << c.what;
    base += top + 1;
  }
}

TEST_F(ThreadsTest, AWaitingReceiverIsWokenAndSeesTheLayerStop) {
  start(MODE_SPEED);
  std::atomic<int> returned{0};
  std::atomic<bool> open_after_wake{false}, open_after_stop{true};
  std::atomic<bool> woken_early{false};
  std::thread receiver([&] {
    const auto t0 = std::chrono::steady_clock::now();
    open_after_wake = layer->receive_now([](std::span<const std::uint8_t>) {}, 60s);
    woken_early = std::chrono::steady_clock::now() - t0 < 30s;
    returned = 1;
    // Until the layer stops: each call may return early, but only a stopped layer says closed.
    bool open = true;
    for (int i = 0; i < 1000 && open; ++i) open = layer->receive_now([](std::span<const std::uint8_t>) {}, 60s);
    open_after_stop = open;
    returned = 2;
  });
  // The wake may come before the receiver waits: it is kept until the next wait.
  layer->wake_receiver();
  for (int i = 0; i < 1000 && returned < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(returned.load(), 1);
  layer->stop();
  receiver.join();
  EXPECT_TRUE(woken_early.load());
  EXPECT_TRUE(open_after_wake.load()) << "a wake is not a close";
  EXPECT_FALSE(open_after_stop.load()) << "a stopped layer reads as closed";
}

asio::awaitable<void> hold_for_writing(SharedChannelTable table) {
  auto t = co_await table->write();
  std::this_thread::sleep_for(200us);
}

// Numbered datagrams of one sender: [sender][index as 4 bytes][filler].
std::vector<std::uint8_t> from_sender(std::uint8_t sender, std::uint32_t index, std::size_t len) {
  std::vector<std::uint8_t> d(len, static_cast<std::uint8_t>(index));
  d[0] = sender;
  std::memcpy(d.data() + 1, &index, sizeof index);
  return d;
}

TEST_F(ThreadsTest, SendersOnSeveralThreadsTakeOneNumberEachAndCountWhatEachLinkCarried) {
  struct Case {
    const char* what;
    std::uint8_t mode;
    std::size_t copies;  // of each datagram at the peer
  } cases[] = {{"speed", MODE_SPEED, 1}, {"redundant", MODE_REDUNDANT, 2}};
  peer.set_receive_buffer(16 << 20);
  start(MODE_SPEED);
  const std::uint16_t ids[2] = {id_of("eth0"), id_of("wlan0")};
  for (const auto& c : cases) {
    ASSERT_TRUE(layer->set_mode(c.mode));
    const std::uint64_t counted_before[2] = {counted(ids[0]), counted(ids[1])};
    constexpr int kSenders = 3;
    constexpr std::uint32_t kBatches = 20, kPerBatch = 16;
    constexpr std::size_t kLen = 700;
    std::atomic<bool> sending{true};
    // A writer of the table while the threads send, holding it as the monitor's tick does.
    std::thread writer([&] {
      while (sending) asio::co_spawn(io, hold_for_writing(layer->channels()), asio::use_future).get();
    });
    std::vector<std::thread> senders;
    std::atomic<std::size_t> failed{0};
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (std::uint32_t b = 0; b < kBatches; ++b) {
          std::vector<std::vector<std::uint8_t>> ds;
          std::vector<std::span<const std::uint8_t>> spans;
          for (std::uint32_t i = 0; i < kPerBatch; ++i) ds.push_back(from_sender(static_cast<std::uint8_t>(s), b * kPerBatch + i, kLen));
          for (const auto& d : ds) spans.emplace_back(d);
          failed += layer->send_batch_now(spans).failed;
        }
      });
    }
    for (auto& t : senders) t.join();
    sending = false;
    writer.join();
    ASSERT_EQ(failed.load(), 0u) << c.what;

    constexpr std::size_t kTotal = kSenders * kBatches * kPerBatch;
    std::map<std::uint32_t, std::vector<std::uint16_t>> links_of;  // sequence -> channel of each copy
    std::map<std::uint16_t, std::uint64_t> bytes;                   // channel -> bytes seen
    std::set<std::pair<int, std::uint32_t>> datagrams;              // (sender, index)
    std::map<std::uint16_t, std::uint16_t> channel_of_port = {{endpoint_of("eth0").port(), ids[0]},
                                                               {endpoint_of("wlan0").port(), ids[1]}};
    std::map<std::pair<int, std::uint32_t>, std::uint32_t> sequence_of;
    for (std::size_t n = 0; n < kTotal * c.copies + 64;) {
      std::uint16_t from = 0;
      const auto d = peer.receive(&from);
      if (d.empty()) break;
      const auto h = header_of(d);
      ASSERT_TRUE(h) << c.what;
      if (h->is_control()) continue;
      ++n;
      ASSERT_EQ(d.size(), rc::HEADER_SIZE + kLen) << c.what;
      EXPECT_EQ(h->channel_id, channel_of_port[from]) << c.what << ": the header names the link it went on";
      links_of[h->sequence].push_back(h->channel_id);
      bytes[h->channel_id] += d.size();
      int sender = d[rc::HEADER_SIZE];
      std::uint32_t index;
      std::memcpy(&index, d.data() + rc::HEADER_SIZE + 1, sizeof index);
      datagrams.insert({sender, index});
      auto [it, fresh] = sequence_of.emplace(std::make_pair(sender, index), h->sequence);
      EXPECT_EQ(it->second, h->sequence) << c.what << ": every copy carries the datagram's one number";
    }
    // One sender's datagrams take increasing numbers: its batches are planned in order.
    bool sender_order_kept = true;
    for (auto it = sequence_of.begin(); it != sequence_of.end(); ++it) {
      const auto next = std::next(it);
      if (next != sequence_of.end() && next->first.first == it->first.first)
        sender_order_kept = sender_order_kept && serial_before(it->second, next->second);
    }
    EXPECT_EQ(datagrams.size(), kTotal) << c.what << ": each datagram arrived";
    EXPECT_EQ(links_of.size(), kTotal) << c.what << ": one number per datagram";
    EXPECT_TRUE(sender_order_kept) << c.what;
    std::size_t wrong_copies = 0;
    for (const auto& [seq, links] : links_of) {
      const std::set<std::uint16_t> distinct(links.begin(), links.end());
      if (links.size() != c.copies || distinct.size() != c.copies) ++wrong_copies;
    }
    EXPECT_EQ(wrong_copies, 0u) << c.what << ": " << c.copies << " copy/copies per datagram, each on its own link";
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(counted(ids[k]) - counted_before[k], bytes[ids[k]]) << c.what << ": link " << ids[k];
    }
  }
}

// ---- the packet loop on its threads over the layer ----

std::uint32_t seq_of(std::span<const std::uint8_t> p) {
  std::uint32_t s = 0;
  if (p.size() >= 24) std::memcpy(&s, p.data() + 20, sizeof s);
  return s;
}

struct LoopOverLayer : ThreadsTest {
  int app_fd = -1;  // the system's side of the "device"
  std::unique_ptr<wireguard::Tunnel> server;
  std::vector<std::uint8_t> sbuf = std::vector<std::uint8_t>(65536);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  runtime::Watch<bool> shutdown{false};
  runtime::Watch<bool> finished{false};
  tunnel::SharedStats stats = std::make_shared<runtime::AsyncRwLock<state::ConnectionStats>>();
  std::uint32_t next_down = 0;  // the aggregator's sequence numbers

  void start_loop() {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    app_fd = sv[0];
    const auto client_key = wireguard::generate_private_key();
    const auto server_key = wireguard::generate_private_key();
    server = corvane::testing::server_engine(client_key, server_key);
    ASSERT_TRUE(server);
    peer.set_receive_buffer(16 << 20);
    ASSERT_NO_FATAL_FAILURE(start(MODE_SPEED));
    tunnel::run_tunnel(io.get_executor(), std::make_unique<SocketPairDevice>(sv[1], closed),
                       tunnel::TransportLayer(std::shared_ptr<tunnel::BondedTransport>(layer)), client_key,
                       wireguard::public_key_of(server_key), shutdown, stats, finished);
  }
  void stop_loop() {
    asio::post(io, [this] { shutdown.send(true); });
    for (int i = 0; i < 500 && !finished.get(); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    if (!finished.get()) stop_loop();
    ThreadsTest::TearDown();
    if (app_fd >= 0) ::close(app_fd);
  }
  // The next WireGuard datagram the client sent over either link, header taken off.
  std::vector<std::uint8_t> upstream() {
    for (;;) {
      auto d = peer.receive();
      if (d.empty()) return d;
      const auto h = header_of(d);
      if (!h || h->is_control()) continue;
      return {d.begin() + rc::HEADER_SIZE, d.end()};
    }
  }
  // Frames a server datagram as the aggregator does and sends it on one link.
  void downstream(std::span<const std::uint8_t> wg, std::uint32_t sequence, bool slow_link) {
    auto d = data_datagram(sequence, std::vector<std::uint8_t>(wg.begin(), wg.end()));
    peer.send_to(endpoint_of(slow_link ? "wlan0" : "eth0"), d);
  }
  void answer_handshake() {
    auto init = upstream();
    ASSERT_FALSE(init.empty()) << "no handshake initiation from the loop";
    auto resp = server->decapsulate(init, sbuf);
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << wireguard::describe(resp);
    downstream(resp.packet, next_down++, false);
    auto confirm = upstream();
    ASSERT_FALSE(confirm.empty()) << "the loop did not confirm the session";
    auto done = server->decapsulate(confirm, sbuf);
    ASSERT_EQ(done.kind, Kind::Done) << wireguard::describe(done);
  }
};

TEST_F(LoopOverLayer, BurstsBothWaysArriveInOrderAndShutdownEndsTheThreads) {
  ASSERT_NO_FATAL_FAILURE(start_loop());
  ASSERT_NO_FATAL_FAILURE(answer_handshake());
  constexpr std::uint32_t kBurst = 200;

  // Device to server: every packet arrives once (the links may interleave them).
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    const auto p = ipv4_packet(i);
    ASSERT_EQ(::send(app_fd, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }
  std::set<std::uint32_t> up;
  std::size_t malformed = 0;
  while (up.size() < kBurst) {
    const auto d = upstream();
    if (d.empty()) break;
    auto r = server->decapsulate(d, sbuf);
    if (r.kind != Kind::WriteToTunnelV4) {
      ++malformed;
      continue;
    }
    const auto seq = seq_of(r.packet);
    EXPECT_EQ(std::vector<std::uint8_t>(r.packet.begin(), r.packet.end()), ipv4_packet(seq));
    up.insert(seq);
  }
  EXPECT_EQ(up.size(), kBurst);
  EXPECT_EQ(malformed, 0u);

  // Server to device over both links, each pair swapped: the device sees them in order.
  std::vector<std::vector<std::uint8_t>> sealed;
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    const auto p = ipv4_packet(1000 + i);
    auto r = server->encapsulate(p, sbuf);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    sealed.emplace_back(r.packet.begin(), r.packet.end());
  }
  const std::uint32_t first = next_down;
  for (std::uint32_t i = 0; i + 1 < kBurst; i += 2) {
    downstream(sealed[i + 1], first + i + 1, true);
    downstream(sealed[i], first + i, false);
  }
  next_down += kBurst;
  // A datagram whose partner on the other link came later than the reorder wait (a loaded
  // machine) is given up and counted as a gap; what reaches the device is in order regardless.
  std::vector<std::uint32_t> down;
  while (down.size() < kBurst) {
    const auto p = recv_within(app_fd, 3s);
    if (p.empty()) break;
    down.push_back(seq_of(p));
    EXPECT_EQ(p, ipv4_packet(down.back())) << "packet " << down.size();
  }
  bool increasing = !down.empty();
  for (std::size_t i = 1; i < down.size(); ++i) increasing = increasing && down[i - 1] < down[i];
  EXPECT_TRUE(increasing) << "written to the device in order";
  EXPECT_EQ(down.size() + layer->reorder_stats().gaps, kBurst) << "each packet either written or given up";
  EXPECT_GE(down.size(), kBurst / 2);

  stop_loop();
  EXPECT_TRUE(finished.get()) << "the threads did not end";
  EXPECT_TRUE(closed->load()) << "the device was not closed";
}

// A disconnect closes the bonded links before it stops the loop (nothing more leaves by them
// once the routes go back). The loop's receiving side sees the carrier closed first: that is
// the orderly end, not a receive error.
TEST_F(LoopOverLayer, LinksClosedBeforeTheLoopStopsLogNoWarning) {
  corvane::testing::LogCapture log("debug");
  ASSERT_NO_FATAL_FAILURE(start_loop());
  ASSERT_NO_FATAL_FAILURE(answer_handshake());
  layer->stop();
  EXPECT_TRUE(corvane::testing::eventually([&] { return log.count("Bonded carrier closed") > 0; }))
      << "the receive thread did not see the carrier closed";
  stop_loop();
  EXPECT_TRUE(finished.get()) << "the threads did not end";
  EXPECT_EQ(log.count("Channel closed"), 0u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(" WARN "), std::string::npos) << line;
}

}  // namespace
