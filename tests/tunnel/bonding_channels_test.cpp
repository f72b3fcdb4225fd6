// The channel table, the discovery plan and the channels' I/O against a UDP peer on loopback
// that plays the aggregator.
#include "tunnel/bonding/channel_io.hpp"
#include "tunnel/bonding/discovery.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "tunnel/bonding_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace corvane;
using namespace corvane::tunnel::bonding;
using corvane::testing::Peer;
using corvane::testing::data_datagram;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rc = corvane::relay_common;

namespace {

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

TEST(BondingDiscovery, FilterKeepsOrderAndDropsLoopbackAndTunnelNames) {
  const std::vector<platform::InterfaceAddress> listed = {
      {"lo", addr("127.0.0.1")},     {"lo", addr("::1")},          {"eth0", addr("192.168.1.2")},
      {"utun99", addr("10.0.0.1")},  {"Utun3", addr("10.0.0.3")},  {"TUN0", addr("10.0.0.4")},
      {"wg0", addr("10.0.0.5")},     {"WG1", addr("10.0.0.6")},    {"MyWinTun", addr("10.0.0.7")},
      {"wlan0", addr("fe80::1")},    {"wwan0", addr("10.9.9.9")},  {"docker0", addr("127.1.2.3")},
  };
  std::string got;
  for (const auto& a : filter_interfaces(listed)) got += a.name + "/" + a.address.to_string() + " ";
  // Utun3 passes: "utun" is compared as written and its lower-cased name does not begin with
  // "tun"; WG1 likewise. IPv6 entries stay (the pass skips them).
  EXPECT_EQ(got, "eth0/192.168.1.2 Utun3/10.0.0.3 WG1/10.0.0.6 wlan0/fe80::1 wwan0/10.9.9.9 ");
}

// What one pass makes of the table and the interfaces it finds.
TEST(BondingDiscovery, PlanCreatesReplacesAndKeeps) {
  ChannelManager table;
  Channel eth;
  eth.name = "eth0";
  eth.address = asio::ip::make_address_v4("10.0.0.2");
  eth.if_index = 2;
  table.add(eth);  // id 1
  Channel wlan = eth;
  wlan.name = "wlan0";
  wlan.address = asio::ip::make_address_v4("10.1.0.2");
  wlan.if_index = 3;
  table.add(wlan);  // id 2
  using P = std::vector<platform::InterfaceAddress>;
  struct Case {
    const char* what;
    P found;
    std::vector<DiscoveryStep> want;
  } cases[] = {
      {"unchanged: nothing", P{{"eth0", addr("10.0.0.2"), 2}, {"wlan0", addr("10.1.0.2"), 3}}, {}},
      {"new interface, first IPv4 address; IPv6-only interface none",
       P{{"wwan0", addr("fe80::5"), 4}, {"wwan0", addr("10.2.0.2"), 4}, {"wwan0", addr("10.2.0.3"), 4},
         {"usb0", addr("fe80::6"), 5}, {"eth0", addr("10.0.0.2"), 2}},
       {{"wwan0", asio::ip::make_address_v4("10.2.0.2"), 4, std::nullopt}}},
      {"address changed: replaced", P{{"wlan0", addr("10.1.0.9"), 3}},
       {{"wlan0", asio::ip::make_address_v4("10.1.0.9"), 3, std::uint16_t{2}}}},
      {"own address still there though not first: kept", P{{"wlan0", addr("10.1.0.9"), 3}, {"wlan0", addr("10.1.0.2"), 3}},
       {}},
      {"index changed (made again): replaced on the same address", P{{"eth0", addr("10.0.0.2"), 7}},
       {{"eth0", asio::ip::make_address_v4("10.0.0.2"), 7, std::uint16_t{1}}}},
      {"interface gone or IPv6 only: kept", P{{"wlan0", addr("fe80::3"), 3}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_discovery(table, c.found), c.want) << c.what;
}

TEST(BondingChannelTable, IdsSnapshotAndSwitching) {
  ChannelManager table;
  Channel c;
  c.name = "eth0";
  EXPECT_EQ(table.add(c), 1);
  c.name = "wlan0";
  EXPECT_EQ(table.add(c), 2);
  ASSERT_TRUE(table.remove(1));
  c.name = "wwan0";
  EXPECT_EQ(table.add(c), 3) << "ids are never reused";
  // After the 16-bit wrap, 0 and ids in use are passed over.
  table.next_id = 65535;
  EXPECT_EQ(table.add(c), 65535);
  EXPECT_EQ(table.add(c), 1);
  EXPECT_EQ(table.add(c), 4) << "2 and 3 are in use";

  auto* w = table.find(2);
  w->srtt_us = 100000;
  w->throughput_bps = 1999;
  w->loss = 0.25f;
  w->interface_type = InterfaceType::WiFi;
  w->state = CHANNEL_FAILED;
  table.set_enabled(2, true);
  table.set_enabled(3, false);
  table.set_enabled(999, false);
  const auto s = table.snapshot();
  ASSERT_EQ(s.size(), 5u);
  for (std::size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1].id, s[i].id);
  EXPECT_EQ(s[1], (ChannelStatus{2, "wlan0", "WiFi", "Active", 100, 1, 25.0f, true}));
  EXPECT_EQ(s[2].state, "Disabled");
  EXPECT_FALSE(s[2].enabled);
}

class RecordingSink : public ChannelSink {
 public:
  asio::awaitable<bool> on_data(rc::BondingHeader header, std::vector<std::uint8_t> payload) override {
    std::lock_guard lk(m);
    data.emplace_back(header.sequence, std::move(payload));
    cv.notify_all();
    co_return true;
  }
  asio::awaitable<void> on_pong(std::uint16_t channel_id, rc::Pong pong) override {
    std::lock_guard lk(m);
    pongs.emplace_back(channel_id, pong.echo_timestamp_us);
    cv.notify_all();
    co_return;
  }
  bool wait_for(std::size_t data_count, std::size_t pong_count = 0, std::chrono::milliseconds limit = 2s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return data.size() >= data_count && pongs.size() >= pong_count; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> data;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> pongs;
};

struct ChannelIoTest : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  Peer peer;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  SharedChannelTable table;
  std::shared_ptr<ChannelIo> channels;
  rc::SessionToken token{};
  std::vector<platform::InterfaceAddress> interfaces;
  std::mutex interfaces_m;

  std::atomic<bool> refuse_pin{false};

  void SetUp() override {
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
    interfaces = {{"lo", addr("127.0.0.1"), ::if_nametoindex("lo")}};
    table = std::make_shared<runtime::AsyncRwLock<ChannelManager>>(peer.endpoint());
    ChannelIoOptions o;
    o.pin = [this](int fd, const std::string& name) -> Result<void> {
      if (name == "eth9" && refuse_pin) return std::unexpected(Error(Error::Code::network, "refused"));
      if (name == "eth9") return {};  // a second label for loopback
      return system_pin()(fd, name);
    };
    o.discover = [this] {
      std::lock_guard lk(interfaces_m);
      return interfaces;
    };
    channels = std::make_shared<ChannelIo>(io.get_executor(), table, peer.endpoint(), token, sink, std::move(o));
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    channels->stop();
    work.reset();
    io.stop();
    thread.join();
  }
  bool pass() { return asio::co_spawn(io, channels->run_pass(), asio::use_future).get(); }
  std::vector<ChannelStatus> snapshot() { return table->try_read().value()->snapshot(); }
  std::shared_ptr<ChannelSocket> socket_of(std::uint16_t id) {
    auto t = table->try_read();
    return t.value()->find(id)->socket;
  }
  std::uint16_t local_port(std::uint16_t id) { return socket_of(id)->local_endpoint().port(); }
  std::vector<std::uint8_t> announce_of(std::uint16_t id) {
    rc::ChannelAnnounce want;
    want.session_token = token;
    want.channel = {id, "lo", InterfaceType::Unknown};
    return rc::control_datagram(id, want);
  }
};

TEST_F(ChannelIoTest, AChannelIsAnnouncedOnceAndOnlyTheAggregatorsDatagramsGetThrough) {
  corvane::testing::LogCapture log;
  pass();
  pass();
  ASSERT_EQ(snapshot().size(), 1u) << "a second pass finds the name taken";
  EXPECT_EQ(log.count("Bonding channel created with interface pinning interface=lo ip=127.0.0.1 channel_id=1"), 1u);
  EXPECT_EQ(snapshot()[0], (ChannelStatus{1, "lo", "Unknown", "Initializing", 100, 0, 0.0f, true}));

  std::uint16_t from = 0;
  const auto announce = peer.receive(&from);
  EXPECT_EQ(announce.size(), 16u + 38u + 2u);
  EXPECT_EQ(announce, announce_of(1));
  EXPECT_EQ(from, local_port(1));
  EXPECT_TRUE(peer.receive().empty()) << "announced once per channel";

  // Malformed ones are dropped; a data datagram and a pong arrive in the order sent.
  const auto port = local_port(1);
  std::vector<std::uint8_t> short_one(15, 0xB0);
  auto bad_magic = data_datagram(7, {1, 2, 3});
  bad_magic[0] = 0xB1;
  auto cut = data_datagram(8, {1, 2, 3});
  cut.pop_back();
  rc::Pong pong;
  pong.channel_id = 1;
  pong.echo_timestamp_us = 4242;
  for (const auto& d : {short_one, bad_magic, cut, data_datagram(9, {4, 5}), rc::control_datagram(1, pong)}) {
    peer.send_to(port, d);
  }
  ASSERT_TRUE(sink->wait_for(1, 1));
  std::lock_guard lk(sink->m);
  ASSERT_EQ(sink->data.size(), 1u);
  EXPECT_EQ(sink->data[0].first, 9u);
  EXPECT_EQ(sink->data[0].second, (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(sink->pongs, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 4242}}));
  EXPECT_EQ(channels->counters().malformed, 3u);
}

// While the aggregator restarts its port is closed: the kernel reports "connection refused" on
// the channel's socket, and the channel must still receive once it is back.
TEST_F(ChannelIoTest, ReceivingGoesOnAfterConnectionRefused) {
  pass();
  peer.receive();
  const auto aggregator_port = peer.port();
  peer.close();
  auto socket = socket_of(1);
  const std::vector<std::uint8_t> probe = {0xB0};
  for (int i = 0; i < 50 && channels->counters().receive_errors == 0; ++i) {
    socket->try_send(probe);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(channels->counters().receive_errors, 1u) << "the refusal never reached the socket";
  peer.open(aggregator_port);
  peer.send_to(local_port(1), data_datagram(1, {7}));
  EXPECT_TRUE(sink->wait_for(1));
  EXPECT_FALSE(socket->broken());
}

// The system's queue in front of a link holds a few milliseconds of the link's measured rate:
// a deep queue (the system's default reaches hundreds of kilobytes) lets a saturated link's
// datagrams arrive long after those sent after them on the other links.
TEST(BondingSendBuffer, FollowsTheMeasuredRateWithinBounds) {
  const std::pair<std::uint64_t, int> cases[] = {
      {0, SEND_BUFFER_MIN},                 // nothing measured yet
      {30'000'000, SEND_BUFFER_MIN},        // 15 kB in 4 ms: the floor
      {50'000'000, 25'000},
      {100'000'000, 50'000},
      {1'000'000'000, 500'000},
      {10'000'000'000'000ull, SEND_BUFFER_MAX},
  };
  for (const auto& [bps, bytes] : cases) EXPECT_EQ(send_buffer_for(bps), bytes) << bps;
}

TEST_F(ChannelIoTest, ANewChannelsSocketStartsWithAShortSendQueue) {
  pass();
  auto socket = socket_of(1);
  ASSERT_TRUE(socket);
  auto system_size = [&] {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
    return v;
  };
  // The system doubles what it is given for its bookkeeping.
  EXPECT_EQ(socket->send_buffer(), SEND_BUFFER_MIN);
  EXPECT_EQ(system_size(), 2 * SEND_BUFFER_MIN);
  socket->set_send_buffer(100'000);
  EXPECT_EQ(socket->send_buffer(), 100'000);
  EXPECT_LE(system_size(), 200'000);
  EXPECT_GT(system_size(), 2 * SEND_BUFFER_MIN);
}

// Whether a socket of the test's own can bind the port on loopback: it cannot while another
// holds it (the channel's SO_REUSEADDR needs the option on both to share it).
bool udp_port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

TEST_F(ChannelIoTest, AChangedInterfaceGetsANewAnnouncedChannelAndKeepsTheUsersSwitch) {
  pass();
  peer.receive();
  auto old_socket = socket_of(1);
  const auto old_port = local_port(1);
  table->try_write().value()->set_enabled(1, false);
  {
    std::lock_guard lk(interfaces_m);
    interfaces[0].if_index += 1000;  // removed and made again
  }
  pass();
  const auto s = snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].id, 2);
  EXPECT_EQ(s[0].state, "Disabled");
  EXPECT_TRUE(old_socket->closed());
  EXPECT_EQ(peer.receive(), announce_of(2));

  // The old socket's task is gone: what reaches its port is not delivered. Its port is free
  // first (nothing can read what is sent there), so the one datagram delivered is all there
  // will be.
  ASSERT_TRUE(corvane::testing::eventually([&] { return udp_port_is_free(old_port); }));
  EXPECT_FALSE(udp_port_is_free(local_port(2)));  // as a held port shows
  peer.send_to(old_port, data_datagram(5, {1}));
  peer.send_to(local_port(2), data_datagram(6, {2}));
  ASSERT_TRUE(sink->wait_for(1));
  std::lock_guard lk(sink->m);
  ASSERT_EQ(sink->data.size(), 1u);
  EXPECT_EQ(sink->data[0].first, 6u);
}

// A failed creation uses no id, and the pass says so (the loop then looks again sooner).
TEST_F(ChannelIoTest, AFailedCreationUsesNoIdAndIsRetried) {
  {
    std::lock_guard lk(interfaces_m);
    interfaces.insert(interfaces.begin(), {"eth9", addr("127.0.0.3"), 99});
  }
  refuse_pin = true;
  EXPECT_FALSE(pass());
  ASSERT_EQ(snapshot().size(), 1u);
  EXPECT_EQ(snapshot()[0].name, "lo");
  EXPECT_EQ(snapshot()[0].id, 1);
  refuse_pin = false;
  EXPECT_TRUE(pass());
  ASSERT_EQ(snapshot().size(), 2u);
  EXPECT_EQ(snapshot()[1].name, "eth9");
  EXPECT_EQ(snapshot()[1].id, 2);
}

TEST_F(ChannelIoTest, AfterStopNothingIsSentOrReceivedAndTheTableStaysReadable) {
  pass();
  peer.receive();
  const auto port = local_port(1);
  table->try_write().value()->find(1)->state = CHANNEL_FAILED;
  std::vector<OutgoingPing> jobs(1);
  jobs[0].socket = socket_of(1);
  jobs[0].announce = announce_of(1);
  jobs[0].packet = {0xB0, 0x02};
  channels->send_pings(jobs);
  EXPECT_EQ(peer.receive(), announce_of(1)) << "announce first";
  EXPECT_EQ(peer.receive(), (std::vector<std::uint8_t>{0xB0, 0x02}));

  channels->stop();
  channels->send_pings(jobs);
  pass();
  EXPECT_TRUE(peer.receive().empty());
  EXPECT_TRUE(socket_of(1)->closed());
  EXPECT_EQ(socket_of(1)->try_send(jobs[0].packet), EBADF);
  peer.send_to(port, data_datagram(1, {1}));
  EXPECT_FALSE(sink->wait_for(1, 0, 300ms));
  ASSERT_EQ(snapshot().size(), 1u);
  EXPECT_EQ(snapshot()[0].state, "Failed");
}

}  // namespace
