// The bonding layer against a UDP peer on loopback that plays the aggregator: framing and
// sequence numbers, copies per mode, the monitor's announces and pings, the receive path's
// order and its safety when abandoned, the queue's cap, and stopping.
#include "tunnel/bonding/layer.hpp"
#include "tunnel/bonding_peer.hpp"
#include "support/eventually.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace corvane;
using namespace corvane::tunnel::bonding;
using corvane::testing::data_datagram;
using corvane::testing::Peer;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rc = corvane::relay_common;

namespace {

using Sent = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

// Which copies go where, with a socket that takes or refuses each one.
TEST(BondingCopies, PerModeAndWhenASocketIsFull) {
  const std::vector<std::uint16_t> chosen2 = {1, 2};
  const std::vector<std::uint16_t> one = {1};
  const std::vector<std::uint16_t> spare = {3, 4};
  struct Case {
    const char* what;
    std::uint8_t mode;
    std::vector<std::uint16_t> chosen;
    std::set<std::uint16_t> full;  // refuse with EAGAIN
    std::set<std::uint16_t> gone;  // refuse with EBADF
    Sent want;
    std::size_t taken;
    int error;
  } cases[] = {
      {"redundant: first plain, the rest duplicates", MODE_REDUNDANT, chosen2, {}, {}, {{1, 0}, {2, 1}}, 2, 0},
      {"redundant: a full socket is not made up for", MODE_REDUNDANT, chosen2, {1}, {}, {{1, 0}, {2, 1}}, 1, EAGAIN},
      {"speed: taken", MODE_SPEED, one, {}, {}, {{1, 0}}, 1, 0},
      {"speed: full goes to one spare", MODE_SPEED, one, {1}, {}, {{1, 0}, {3, 0}}, 1, EAGAIN},
      {"quality: full goes to one spare only", MODE_QUALITY, one, {1, 3}, {}, {{1, 0}, {3, 0}}, 0, EAGAIN},
      {"speed: another error is not retried", MODE_SPEED, one, {}, {1}, {{1, 0}}, 0, EBADF},
  };
  for (const auto& c : cases) {
    Sent sent;
    const auto outcome = send_copies(c.chosen, spare, c.mode, [&](std::uint16_t id, std::uint8_t kind) {
      sent.emplace_back(id, kind);
      if (c.full.contains(id)) return EAGAIN;
      if (c.gone.contains(id)) return EBADF;
      return 0;
    });
    EXPECT_EQ(sent, c.want) << c.what;
    EXPECT_EQ(outcome.taken, c.taken) << c.what;
    if (c.taken == 0) {
      EXPECT_EQ(outcome.last_error, c.error) << c.what;
    }
  }
}

rc::BondingHeader header_of(const std::vector<std::uint8_t>& d) {
  auto h = rc::BondingHeader::read_from(d);
  EXPECT_TRUE(std::holds_alternative<rc::BondingHeader>(h));
  return std::holds_alternative<rc::BondingHeader>(h) ? std::get<rc::BondingHeader>(h) : rc::BondingHeader{};
}

struct LayerTest : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Peer peer;
  std::shared_ptr<BondingLayer> layer;
  rc::SessionToken token{};
  // Two links, both on loopback: the names only label them, so they are not pinned.
  std::vector<platform::InterfaceAddress> interfaces = {
      {"eth0", asio::ip::make_address("127.0.0.1"), 1}, {"wlan0", asio::ip::make_address("127.0.0.2"), 2}};

  std::chrono::milliseconds room_wait = BondingOptions{}.room_wait;

  void start(std::uint8_t mode, std::chrono::milliseconds monitor = 0ms) {
    BondingOptions o;
    o.channels.discover = [this] { return interfaces; };
    o.channels.pin = nullptr;
    o.monitor_interval = monitor;
    o.room_wait = room_wait;
    layer = std::make_shared<BondingLayer>(io.get_executor(), peer.endpoint(), mode, token, std::move(o));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    layer->start();
    ASSERT_TRUE(run(layer->wait_first_discovery(2s)));
  }
  void TearDown() override {
    if (layer) layer->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  Result<std::size_t> send(std::vector<std::uint8_t> d) {
    return run(send_copy(layer, std::move(d)));
  }
  static asio::awaitable<Result<std::size_t>> send_copy(
      std::shared_ptr<BondingLayer> l, std::vector<std::uint8_t> d) {
    co_return co_await l->send(d);
  }
  std::vector<std::uint8_t> receive_data() {
    for (;;) {
      auto d = peer.receive();
      if (d.empty() || !header_of(d).is_control()) return d;
    }
  }
  ChannelManager& table() { return const_cast<ChannelManager&>(*layer->channels()->try_read().value()); }
  std::uint16_t id_of(const char* name) { return table().find_by_name(name)->id; }
  std::uint64_t counted(const char* name) { return table().find_by_name(name)->bytes_since_sample.load(); }
};

TEST_F(LayerTest, FramingSequenceNumbersAndWhatCounts) {
  start(MODE_SPEED);
  for (std::size_t len : {100u, 1500u, 1501u, 0u}) {
    std::vector<std::uint8_t> d(len);
    for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(send(d).value_or(999999), len);
  }
  const std::size_t lens[] = {100, 1500, 1501, 0};
  for (std::uint32_t seq = 0; seq < 4; ++seq) {
    const auto got = receive_data();
    ASSERT_EQ(got.size(), 16 + lens[seq]);
    const auto h = header_of(got);
    EXPECT_EQ(h.sequence, seq) << "consecutive whatever link carries them";
    EXPECT_EQ(h.kind, rc::KIND_DATA);
    EXPECT_EQ(h.payload_len, lens[seq]);
    for (std::size_t i = 0; i < lens[seq]; ++i) ASSERT_EQ(got[16 + i], static_cast<std::uint8_t>(i * 7));
  }
  EXPECT_EQ(counted("eth0") + counted("wlan0"), 4 * 16 + 100 + 1500 + 1501u);

  // Too large for one datagram: refused without using a number.
  auto big = send(std::vector<std::uint8_t>(BondingLayer::MAX_DATAGRAM + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Datagram too large for a bonded link");
  EXPECT_TRUE(big.error().is(Error::Code::invalid_input));
  ASSERT_TRUE(send(std::vector<std::uint8_t>(BondingLayer::MAX_DATAGRAM)));
  EXPECT_EQ(header_of(receive_data()).sequence, 4u);

  // No usable channel: an error, and that number is skipped.
  for (auto& [id, c] : table().channels) c.state = CHANNEL_DEGRADED;
  auto none = send({1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No active bonding channels available");
  table().set_enabled(id_of("wlan0"), true);
  ASSERT_TRUE(send({1}));
  const auto h = header_of(receive_data());
  EXPECT_EQ(h.sequence, 6u);
  EXPECT_EQ(h.channel_id, id_of("wlan0"));

  // A link whose socket takes nothing: the send fails and nothing counts.
  const auto before = counted("wlan0");
  table().find_by_name("wlan0")->socket->close();
  EXPECT_FALSE(send({1, 2, 3}));
  EXPECT_EQ(counted("wlan0"), before);
}

TEST_F(LayerTest, RedundantSendsOneCopyPerLinkAndSetModeTakesOnlyKnownModes) {
  start(MODE_SPEED);
  EXPECT_FALSE(layer->set_mode(3));
  EXPECT_EQ(layer->mode(), MODE_SPEED);
  ASSERT_TRUE(layer->set_mode(MODE_REDUNDANT));
  ASSERT_TRUE(send({9, 9, 9}));
  const auto a = header_of(receive_data());
  const auto b = header_of(receive_data());
  EXPECT_EQ(a.sequence, 0u);
  EXPECT_EQ(b.sequence, 0u);
  EXPECT_EQ(a.kind, rc::KIND_DATA);
  EXPECT_EQ(b.kind, rc::KIND_DUPLICATE);
  EXPECT_EQ((std::set<std::uint16_t>{a.channel_id, b.channel_id}), (std::set<std::uint16_t>{1, 2}));
  EXPECT_EQ(counted("eth0"), 19u);
  EXPECT_EQ(counted("wlan0"), 19u);
}

// A channel is announced again before each ping until the aggregator answers; the answer makes
// it Active and the announces stop.
TEST_F(LayerTest, AnnouncesRepeatBeforePingsUntilAPongArrives) {
  interfaces.resize(1);
  start(MODE_SPEED);
  rc::ChannelAnnounce a;
  a.session_token = token;
  a.channel = {1, "eth0", InterfaceType::Ethernet};
  const auto announce = rc::control_datagram(1, a);
  EXPECT_EQ(peer.receive(), announce) << "when the channel is made";
  rc::Ping last{};
  for (int tick = 0; tick < 2; ++tick) {
    run(layer->monitor_tick());
    EXPECT_EQ(peer.receive(), announce) << "tick " << tick;
    const auto ping = peer.receive();
    ASSERT_EQ(ping.size(), 16u + 10u);
    auto m = rc::decode(std::span(ping).subspan(16));
    ASSERT_TRUE(m && std::holds_alternative<rc::Ping>(*m));
    last = std::get<rc::Ping>(*m);
  }
  rc::Pong pong;
  pong.channel_id = 1;
  pong.echo_timestamp_us = last.timestamp_us;
  peer.send_to(table().find(1)->socket->local_endpoint().port(), rc::control_datagram(1, pong));
  // Read under the table's lock: the pong is handled on another thread meanwhile.
  auto state = [&] {
    auto t = layer->channels()->try_read();
    return t ? (*t)->find(1)->state : std::uint8_t{0xff};
  };
  (void)corvane::testing::eventually([&] { return state() == CHANNEL_ACTIVE; });
  EXPECT_EQ(state(), CHANNEL_ACTIVE);
  run(layer->monitor_tick());
  const auto next = peer.receive();
  EXPECT_EQ(next.size(), 16u + 10u) << "a ping and no announce";
  EXPECT_TRUE(peer.receive().empty());
}

// Datagrams come out in sequence order; one that waited for a gap is handed out from the ready
// list without touching the queue.
TEST_F(LayerTest, ReceivesInOrder) {
  interfaces.resize(1);
  start(MODE_SPEED);
  const auto port = table().find(1)->socket->local_endpoint().port();
  for (std::uint32_t s : {0u, 2u, 1u, 3u}) peer.send_to(port, data_datagram(s, {static_cast<std::uint8_t>(s)}));
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(2000);
  while (got.size() < 4) {
    auto r = run(layer->recv(buf));
    ASSERT_TRUE(r);
    if (*r == 1) got.push_back(buf[0]);
  }
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  peer.send_to(port, data_datagram(4, std::vector<std::uint8_t>(1600)));
  std::vector<std::uint8_t> small(1500);
  auto r = run(layer->recv(small));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Buffer too small for payload");
}

// What the receiving side has done so far, read by the producing thread.
struct RaceProgress {
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> abandoned{0};
};

asio::awaitable<void> race_receive(std::shared_ptr<BondingLayer> layer, std::size_t count,
                                   std::vector<std::uint32_t>* got, RaceProgress* progress) {
  using namespace asio::experimental::awaitable_operators;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> buf(64);
  auto ex = co_await asio::this_coro::executor;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (got->size() < count && std::chrono::steady_clock::now() < give_up) {
    asio::steady_timer timer(ex, std::chrono::microseconds(rng() % 60));
    auto r = co_await (layer->recv(buf) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
      progress->abandoned.fetch_add(1);
      continue;
    }
    auto n = std::get<0>(r);
    if (n && *n == 4) {
      std::uint32_t v;
      std::memcpy(&v, buf.data(), 4);
      got->push_back(v);
      progress->taken.store(got->size());
    }
  }
}

// The packet loop races recv() against shutdown; an abandoned recv() must not have taken an
// entry. Entries arrive from another thread while receives are abandoned at random moments.
TEST_F(LayerTest, AnAbandonedReceiveLosesNothing) {
  interfaces.resize(1);
  start(MODE_SPEED);
  constexpr std::uint32_t kCount = 3000;
  RaceProgress progress;
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      rc::BondingHeader h;
      h.sequence = i;
      std::vector<std::uint8_t> p(4);
      std::memcpy(p.data(), &i, 4);
      asio::co_spawn(io, layer->on_data(h, std::move(p)), asio::use_future).get();
      if (i % 16 != 0) continue;
      // Now and then the receiver catches up and waits for data, and its waits are given up:
      // the pause lasts until that has happened (or a bound passed), so the race runs as often
      // on a slow build (sanitizers, a loaded machine) as on a fast one.
      const auto until = std::chrono::steady_clock::now() + 200ms;
      const auto before = progress.abandoned.load();
      while (std::chrono::steady_clock::now() < until &&
             (progress.taken.load() <= i || progress.abandoned.load() == before)) {
        std::this_thread::sleep_for(20us);
      }
    }
  });
  std::vector<std::uint32_t> got;
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, race_receive(layer, kCount, &got, &progress), asio::use_future).get();
  producer.join();
  ASSERT_EQ(got.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  EXPECT_GT(progress.abandoned.load(), 100u) << "the race hardly ran";
  EXPECT_EQ(layer->reorder_stats().gaps, 0u);
}

// The queue holds at most 16 MiB: a receive task waits for room (its socket's buffer takes the
// burst) and goes on once recv() has taken entries.
TEST_F(LayerTest, TheQueueWaitsAtItsByteCap) {
  interfaces.resize(1);
  start(MODE_SPEED);
  rc::BondingHeader h;
  const std::size_t fit = BondingLayer::QUEUE_BYTES / 65535;
  for (std::size_t i = 0; i < fit; ++i) {
    h.sequence = static_cast<std::uint32_t>(i);
    ASSERT_TRUE(run(layer->on_data(h, std::vector<std::uint8_t>(65535))));
  }
  h.sequence = static_cast<std::uint32_t>(fit);
  auto waiting = asio::co_spawn(io, layer->on_data(h, std::vector<std::uint8_t>(65535)), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  std::vector<std::uint8_t> buf(65536);
  ASSERT_EQ(run(layer->recv(buf)).value_or(0), 65535u);
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(LayerTest, AfterStopNothingIsSentAndTheTableStaysReadable) {
  // Nobody answers the pings here: five silent ticks mark both channels Failed, and a send
  // then fails for that reason. At 50 ms a tick that takes a quarter of a second, well past
  // the start on a busy machine (at 20 ms the first send once came after both had failed).
  start(MODE_REDUNDANT, 50ms);
  ASSERT_TRUE(send({1}));
  // Stopped with the monitor loop running: one of its pings has reached the peer.
  const auto is_ping = [](const std::vector<std::uint8_t>& d) {
    if (d.size() < 16 || !header_of(d).is_control()) return false;
    auto m = rc::decode(std::span(d).subspan(16));
    return m && std::holds_alternative<rc::Ping>(*m);
  };
  bool pinged = false;
  for (int i = 0; i < 20 && !pinged; ++i) pinged = is_ping(peer.receive());
  ASSERT_TRUE(pinged) << "the monitor loop never ticked";
  layer->stop();
  // What left before the stop; a monitor that kept ticking would never fall silent.
  for (int i = 0; i < 100 && !peer.receive().empty(); ++i) {
  }
  auto r = send({1});
  ASSERT_FALSE(r);
  // Each receive waits out 300 ms of silence, six monitor intervals.
  EXPECT_TRUE(peer.receive().empty());
  for (const auto& [id, c] : table().channels) EXPECT_TRUE(c.socket->closed());
  EXPECT_EQ(table().snapshot().size(), 2u);
  std::vector<std::uint8_t> buf(100);
  auto closed = run(layer->recv(buf));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Channel closed");
}


asio::awaitable<BondingLayer::BatchOutcome> send_batch_of(std::shared_ptr<BondingLayer> l,
                                                          const std::vector<std::vector<std::uint8_t>>* ds) {
  std::vector<std::span<const std::uint8_t>> spans(ds->begin(), ds->end());
  co_return co_await l->send_batch(spans);
}

std::vector<std::uint8_t> numbered(std::size_t i, std::size_t len) {
  std::vector<std::uint8_t> d(len);
  for (std::size_t k = 0; k < len; ++k) d[k] = static_cast<std::uint8_t>(i * 31 + k);
  return d;
}

// A wake-up's datagrams handed over at once: each gets the next number (a refused one none),
// every copy carries its datagram whole, and each link's counter grows by what it took. More
// datagrams than one call to the system holds, so a link's share is sent in several calls.
TEST_F(LayerTest, ABatchGoesOutWholeWithOneNumberPerDatagram) {
  peer.set_receive_buffer(8 << 20);
  start(MODE_SPEED);
  struct Case {
    std::uint8_t mode;
    std::size_t copies;
  } cases[] = {{MODE_SPEED, 1}, {MODE_REDUNDANT, 2}};
  std::uint32_t first = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ASSERT_TRUE(layer->set_mode(c.mode));
    std::vector<std::vector<std::uint8_t>> ds;
    for (std::size_t i = 0; i < 150; ++i) ds.push_back(numbered(i, i == 70 ? BondingLayer::MAX_DATAGRAM + 1 : 200 + i * 9));
    const auto before = counted("eth0") + counted("wlan0");
    const auto out = run(send_batch_of(layer, &ds));
    EXPECT_EQ(out.sent, 149u);
    EXPECT_EQ(out.failed, 1u);
    ASSERT_TRUE(out.last_error);
    EXPECT_EQ(out.last_error->message(), "Datagram too large for a bonded link");

    std::map<std::uint32_t, std::vector<rc::BondingHeader>> by_sequence;
    std::uint64_t bytes = 0;
    for (std::size_t n = 0; n < 149 * c.copies; ++n) {
      const auto got = receive_data();
      ASSERT_FALSE(got.empty()) << "copy " << n << " did not arrive";
      const auto h = header_of(got);
      const std::uint32_t offset = h.sequence - first;
      ASSERT_LT(offset, 149u);
      const std::size_t i = offset < 70 ? offset : offset + 1;  // the refused one took no number
      ASSERT_EQ(std::vector<std::uint8_t>(got.begin() + 16, got.end()), ds[i]) << "sequence " << h.sequence;
      by_sequence[h.sequence].push_back(h);
      bytes += got.size();
    }
    EXPECT_TRUE(receive_data().empty()) << "nothing more";
    ASSERT_EQ(by_sequence.size(), 149u);
    for (const auto& [seq, copies] : by_sequence) {
      ASSERT_EQ(copies.size(), c.copies) << seq;
      std::multiset<std::uint8_t> kinds;
      std::set<std::uint16_t> links;
      for (const auto& h : copies) {
        kinds.insert(h.kind);
        links.insert(h.channel_id);
      }
      EXPECT_EQ(kinds.count(rc::KIND_DATA), 1u) << seq;
      EXPECT_EQ(kinds.count(rc::KIND_DUPLICATE), c.copies - 1) << seq;
      EXPECT_EQ(links.size(), c.copies) << "one copy per link, " << seq;
    }
    EXPECT_EQ(counted("eth0") + counted("wlan0") - before, bytes);
    first += 149;
  }
}

// One link's socket stops taking datagrams part way through a batch (a socket pair whose
// queue fills): in Speed what it refused goes to the other link, nothing is lost or sent
// twice, and each link counts only what it took.
TEST_F(LayerTest, WhatAFullLinkRefusesInABatchGoesToTheOther) {
  peer.set_receive_buffer(8 << 20);
  start(MODE_SPEED);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const int tiny = 1;  // the system's minimum
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  auto full = ChannelSocket::adopt(io.get_executor(), pair[0]);
  ASSERT_TRUE(full) << full.error().describe();
  const std::uint16_t eth0 = id_of("eth0");
  const std::uint16_t wlan0 = id_of("wlan0");
  table().find(eth0)->socket->close();
  table().find(eth0)->socket = *full;

  std::vector<std::vector<std::uint8_t>> ds;
  for (std::size_t i = 0; i < 60; ++i) ds.push_back(numbered(i, 1000));
  const auto out = run(send_batch_of(layer, &ds));
  EXPECT_EQ(out.sent, 60u);
  EXPECT_EQ(out.failed, 0u);

  std::set<std::uint32_t> seen;
  std::size_t on_full = 0;
  for (;;) {
    std::vector<std::uint8_t> buf(2000);
    const auto n = ::recv(pair[1], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    buf.resize(static_cast<std::size_t>(n));
    const auto h = header_of(buf);
    EXPECT_EQ(h.channel_id, eth0);
    EXPECT_TRUE(seen.insert(h.sequence).second) << h.sequence;
    ++on_full;
  }
  std::size_t on_other = 0;
  for (auto got = receive_data(); !got.empty(); got = receive_data()) {
    const auto h = header_of(got);
    EXPECT_EQ(h.channel_id, wlan0) << "a refused copy is framed for the link that carries it";
    EXPECT_EQ(h.kind, rc::KIND_DATA);
    ASSERT_EQ(std::vector<std::uint8_t>(got.begin() + 16, got.end()), ds[h.sequence]);
    EXPECT_TRUE(seen.insert(h.sequence).second) << h.sequence;
    ++on_other;
  }
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_GE(on_full, 1u);
  EXPECT_GT(on_other, 30u) << "the round robin gave each link half; the full one took only " << on_full;
  EXPECT_EQ(counted("eth0"), on_full * 1016);
  EXPECT_EQ(counted("wlan0"), on_other * 1016);
  ::close(pair[1]);
}

// The receive tasks hand over a wake-up at a time; a hand-over larger than the room left
// goes in as far as it fits and the rest follows once recv() has made room.
TEST_F(LayerTest, AHandOverLargerThanTheRoomLeftWaitsForTheRest) {
  interfaces.resize(1);
  start(MODE_SPEED);
  const std::size_t fit = BondingLayer::QUEUE_BYTES / 65535;
  std::vector<ReceivedData> most;
  for (std::size_t i = 0; i + 1 < fit; ++i) {
    rc::BondingHeader h;
    h.sequence = static_cast<std::uint32_t>(i);
    most.push_back({h, std::vector<std::uint8_t>(65535, static_cast<std::uint8_t>(i))});
  }
  ASSERT_TRUE(run(layer->on_data_batch(std::move(most))));
  std::vector<ReceivedData> three;
  for (std::size_t i = fit - 1; i < fit + 2; ++i) {
    rc::BondingHeader h;
    h.sequence = static_cast<std::uint32_t>(i);
    three.push_back({h, std::vector<std::uint8_t>(65535, static_cast<std::uint8_t>(i))});
  }
  auto waiting = asio::co_spawn(io, layer->on_data_batch(std::move(three)), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t i = 0; i < fit + 2; ++i) {
    auto r = run(layer->recv(buf));
    while (r && *r == 0) r = run(layer->recv(buf));
    ASSERT_EQ(r.value_or(0), 65535u) << i;
    ASSERT_EQ(buf[0], static_cast<std::uint8_t>(i)) << "in order across the wait";
  }
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// A burst larger than one receive call of a channel, with a pong and a malformed datagram in
// it, reaches recv() whole and in order.
TEST_F(LayerTest, ABurstLongerThanOneReceiveCallArrivesInOrder) {
  interfaces.resize(1);
  start(MODE_SPEED);
  const auto port = table().find(1)->socket->local_endpoint().port();
  constexpr std::uint32_t kCount = 200;
  for (std::uint32_t s = 0; s < kCount; ++s) {
    peer.send_to(port, data_datagram(s, numbered(s, 300)));
    if (s == 50) peer.send_to(port, std::vector<std::uint8_t>(15, 0xB0));
    if (s == 100) {
      rc::Pong pong;
      pong.channel_id = 1;
      peer.send_to(port, rc::control_datagram(1, pong));
    }
  }
  std::vector<std::uint8_t> buf(2000);
  for (std::uint32_t s = 0; s < kCount; ++s) {
    auto r = run(layer->recv(buf));
    while (r && *r == 0) r = run(layer->recv(buf));
    ASSERT_TRUE(r);
    ASSERT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)), numbered(s, 300))
        << s;
  }
  EXPECT_EQ(layer->channel_counters().malformed, 1u);
  EXPECT_EQ(layer->reorder_stats().gaps, 0u);
}


// Every link's queue full at once (both links are socket pairs whose queues fill): the rest
// of the batch waits for room, within its limit, instead of being dropped; with nobody making
// room it fails once the limit has passed, having sent what fitted.
struct FullLinksTest : LayerTest {
  int readers[2] = {-1, -1};
  std::mutex m;
  std::vector<std::uint32_t> got;  // sequence numbers read, under m

  void make_links_full() {
    for (int k = 0; k < 2; ++k) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
      const int small = 16 * 1024;  // a dozen of the batch's datagrams at most
      ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      auto s = ChannelSocket::adopt(io.get_executor(), pair[0]);
      ASSERT_TRUE(s) << s.error().describe();
      auto* c = table().find(id_of(k == 0 ? "eth0" : "wlan0"));
      c->socket->close();
      c->socket = *s;
      readers[k] = pair[1];
    }
  }
  void read_until(const std::atomic<bool>& done) {
    while (!done) {
      pollfd p[2] = {{readers[0], POLLIN, 0}, {readers[1], POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        std::vector<std::uint8_t> buf(2000);
        const auto n = ::recv(readers[k], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        buf.resize(static_cast<std::size_t>(n));
        std::lock_guard lk(m);
        got.push_back(header_of(buf).sequence);
      }
    }
  }
  void TearDown() override {
    LayerTest::TearDown();
    for (int fd : readers) {
      if (fd >= 0) ::close(fd);
    }
  }
  static std::vector<std::vector<std::uint8_t>> batch() {
    std::vector<std::vector<std::uint8_t>> ds;
    for (std::size_t i = 0; i < 64; ++i) ds.push_back(numbered(i, 1000));
    return ds;
  }
};

TEST_F(FullLinksTest, TheRestWaitsForRoomInsteadOfBeingDropped) {
  room_wait = 5s;  // far beyond what a reader on a loaded machine needs
  start(MODE_SPEED);
  make_links_full();
  std::atomic<bool> done{false};
  std::thread reader([&] { read_until(done); });
  const auto ds = batch();
  const auto out = run(send_batch_of(layer, &ds));
  EXPECT_EQ(out.sent, 64u);
  EXPECT_EQ(out.failed, 0u);
  (void)corvane::testing::eventually([&] {
    std::lock_guard lk(m);
    return got.size() >= 64;
  });
  done = true;
  reader.join();
  std::sort(got.begin(), got.end());
  std::vector<std::uint32_t> want(64);
  for (std::uint32_t i = 0; i < 64; ++i) want[i] = i;
  EXPECT_EQ(got, want) << "each datagram exactly once";
}

TEST_F(FullLinksTest, WithNobodyMakingRoomItFailsAfterTheLimit) {
  room_wait = 50ms;
  start(MODE_SPEED);
  make_links_full();
  const auto ds = batch();
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = run(send_batch_of(layer, &ds));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(out.sent, 0u) << "what fitted went";
  EXPECT_GT(out.failed, 0u);
  EXPECT_EQ(out.sent + out.failed, 64u);
  ASSERT_TRUE(out.last_error);
  EXPECT_EQ(out.last_error->os_errno(), EAGAIN);
  EXPECT_EQ(out.last_error->message(), boost::system::error_code(EAGAIN, boost::system::system_category()).message());
  EXPECT_GE(took, 50ms) << "it waited for room";
  EXPECT_LT(took, 5s);
  EXPECT_EQ(counted("eth0") + counted("wlan0"), out.sent * 1016) << "only what went counts";
}

}  // namespace
