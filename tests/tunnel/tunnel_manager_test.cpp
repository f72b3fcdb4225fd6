// The tunnel manager without root: the device comes from a factory (one end of a socket pair,
// run by the packet loop's threads as a TUN descriptor is), the routes and DNS from a recording
// process runner, the server is a UDP socket on 127.0.0.1.
// Checks that a disconnect whose packet loop cannot let go of the device says so, that the
// next connect waits for the old loop instead of racing it for the device, and that the step
// gate is awaited where the header says.
#include "app_error/app_error.hpp"
#include "runtime/process.hpp"
#include "support/recording_process_runner.hpp"
#include "support/descriptor_tun.hpp"
#include "support/temp_dir.hpp"
#include "tun/tun_read_write.hpp"
#include "tunnel/tunnel_manager.hpp"
#include "wireguard/keys.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

namespace asio = boost::asio;
using namespace corvane;
using namespace std::chrono_literals;
namespace support = corvane::testing;
using tunnel::TunnelStep;

namespace {

// What the window shows for a failure of the manager.
std::string page_text(const Error& e) { return errors::AppError::from(e).message(); }

struct Harness {
  asio::io_context io;
  std::shared_ptr<runtime::RecordingProcessRunner> runner = std::make_shared<runtime::RecordingProcessRunner>();
  support::TempDir dir{"corvane-tunnel-manager"};
  asio::ip::udp::socket server{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  // Devices the factory made, in order, and whether every earlier one was closed by then.
  std::vector<std::shared_ptr<support::DescriptorTun>> devices;
  std::vector<bool> earlier_closed;
  std::function<void(support::DescriptorTun&)> prepare;
  std::vector<TunnelStep> steps;
  std::optional<TunnelStep> hold_at;
  std::shared_ptr<asio::steady_timer> hold;
  std::unique_ptr<tunnel::TunnelManager> manager;

  explicit Harness(const std::function<void(tunnel::TunnelManagerOptions&)>& configure = {}) {
    platform::NetworkOptions net;
    net.resolv_conf = dir / "resolv.conf";
    net.resolv_conf_backup = dir / "resolv.conf.backup";
    net.resolved_socket = dir / "no-resolved";
    net.tunnel_record = dir / "tunnel.record";
    tunnel::TunnelManagerOptions opts;
    opts.network = platform::make_network_configurator(runner, net);
    opts.loop_stop_timeout = 200ms;
    opts.device = [this](const asio::any_io_executor&, asio::ip::address_v4, std::uint16_t)
        -> Result<tunnel::LoopDevice> {
      earlier_closed.push_back(std::all_of(devices.begin(), devices.end(), [](auto& d) { return d->closed(); }));
      devices.push_back(std::make_shared<support::DescriptorTun>());
      if (prepare) prepare(*devices.back());
      return devices.back()->device();
    };
    opts.step_gate = [this](TunnelStep s) -> asio::awaitable<void> {
      steps.push_back(s);
      if (hold_at == s) {
        hold = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    if (configure) configure(opts);
    manager = std::make_unique<tunnel::TunnelManager>(opts);
    runner->set_responder([](const runtime::ProcessRequest& r) -> runtime::ProcessResult {
      runtime::ProcessOutput o;
      o.exit_code = 0;
      if (r.args.size() > 2 && r.args[2] == "show") o.out = "default via 10.98.0.1 dev veth0\n";
      return o;
    });
  }

  tunnel::ConnectRequest request() {
    tunnel::ConnectRequest r;
    r.private_key = wireguard::generate_private_key();
    r.server_public_key = wireguard::public_key_of(wireguard::generate_private_key());
    r.endpoint = server.local_endpoint();
    r.assigned_ip = asio::ip::make_address_v4("10.99.0.2");
    r.session_id = json::Uuid::new_v4();
    return r;
  }

  // Runs `task` to its end on the test's io_context (the loop's own tasks run alongside).
  template <class T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds limit = 5s) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    run_until([&] { return fut.wait_for(0s) == std::future_status::ready; }, limit);
    return fut.get();
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io.restart();
      io.run_for(2ms);
    }
    return true;
  }
};

}  // namespace

TEST(TunnelManagerStop, LoopThatKeepsTheDeviceFailsDisconnectAndHoldsOffTheNextConnect) {
  Harness h;
  h.prepare = [](support::DescriptorTun& t) { t.hold_reads(); };
  ASSERT_TRUE(h.await(h.manager->connect(h.request())));
  ASSERT_EQ(h.devices.size(), 1u);
  h.runner->clear();

  auto down = h.await(h.manager->disconnect());
  ASSERT_FALSE(down) << "a loop still holding the device must not read as a clean disconnect";
  EXPECT_EQ(page_text(down.error()), "Tunnel error: Disconnect incomplete: the packet loop has not released utun99");
  EXPECT_FALSE(h.manager->connected()) << "routes and DNS are back, so traffic no longer uses the tunnel";
  const auto lines = h.runner->command_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ip -4 route del 0.0.0.0/1 dev utun99"), lines.end());
  EXPECT_FALSE(h.devices[0]->closed());

  // While the old loop holds the device, a connect waits its bound and is refused, making no
  // second device.
  h.prepare = nullptr;
  auto refused = h.await(h.manager->connect(h.request()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(page_text(refused.error()),
            "Tunnel error: Failed to create TUN device: the previous connection has not released utun99");
  EXPECT_EQ(h.devices.size(), 1u);

  // The old loop lets go while the next connect waits: that connect goes ahead, on a device
  // made only after the old one was closed.
  asio::steady_timer later(h.io, 50ms);
  later.async_wait([&](auto) { h.devices[0]->release_reads(); });
  ASSERT_TRUE(h.await(h.manager->connect(h.request())));
  ASSERT_EQ(h.devices.size(), 2u);
  EXPECT_TRUE(h.earlier_closed[1]) << "the new device was made while the old loop still held utun99";
  EXPECT_TRUE(h.manager->connected());

  ASSERT_TRUE(h.await(h.manager->disconnect()));
  EXPECT_TRUE(h.run_until([&] { return h.devices[1]->closed(); }, 1s));
}

TEST(TunnelManagerStop, StepGateIsAwaitedInOrderAndCanHoldABringUp) {
  Harness h;
  h.hold_at = TunnelStep::loop_started;
  auto fut = asio::co_spawn(h.io, h.manager->connect(h.request()), asio::use_future);
  ASSERT_TRUE(h.run_until([&] { return h.hold != nullptr; }, 2s));
  h.run_until([] { return false; }, 50ms);
  // Held after the loop started: no routes yet, not connected.
  EXPECT_FALSE(h.manager->connected());
  for (const auto& l : h.runner->command_lines()) EXPECT_EQ(l.find("route replace"), std::string::npos) << l;
  h.hold->cancel();
  ASSERT_TRUE(h.run_until([&] { return fut.wait_for(0s) == std::future_status::ready; }, 2s));
  ASSERT_TRUE(fut.get());
  ASSERT_TRUE(h.await(h.manager->disconnect()));
  EXPECT_EQ(h.steps, (std::vector<TunnelStep>{TunnelStep::device_created, TunnelStep::loop_started,
                                             TunnelStep::routes_set, TunnelStep::routes_restored,
                                             TunnelStep::loop_stopped}));
}

// DNS and routes are set side by side, and put back side by side: each step of this network
// waits (up to a bound) for its partner to have started. One after the other, the first would
// wait out its bound alone.
class OverlapNetwork final : public platform::NetworkConfigurator {
 public:
  explicit OverlapNetwork(asio::io_context& io) : io_(io) {}
  asio::awaitable<platform::NetResult> set_dns(std::vector<std::string>) override {
    co_await meet(dns_set_, routes_set_, set_overlapped_);
    co_return platform::NetResult{};
  }
  asio::awaitable<platform::NetResult> restore_dns() override {
    co_await meet(dns_restored_, routes_restored_, restore_overlapped_);
    co_return platform::NetResult{};
  }
  asio::awaitable<Result<platform::DefaultRoute>> query_default_route() override {
    co_return platform::DefaultRoute{"10.98.0.1", "veth0"};
  }
  asio::awaitable<platform::NetResult> set_routes(std::optional<asio::ip::address_v4>, platform::DefaultRoute) override {
    co_await meet(routes_set_, dns_set_, set_overlapped_);
    co_return routes_fail ? platform::NetResult(std::unexpected(Error(Error::Code::io, "refused"))) : platform::NetResult{};
  }
  asio::awaitable<void> restore_routes(std::optional<asio::ip::address_v4>) override {
    co_await meet(routes_restored_, dns_restored_, restore_overlapped_);
  }
  asio::awaitable<void> clean_stale_state() override { co_return; }

  bool routes_fail = false;
  int set_overlapped_ = 0, restore_overlapped_ = 0;
  bool dns_restored_ = false;

 private:
  asio::awaitable<void> meet(bool& mine, bool& partner, int& overlapped) {
    mine = true;
    for (int i = 0; i < 50 && !partner; ++i) {
      asio::steady_timer t(io_, 10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (partner) ++overlapped;
  }
  asio::io_context& io_;
  bool dns_set_ = false, routes_set_ = false, routes_restored_ = false;
};

TEST(TunnelManagerSteps, DnsAndRoutesAreSetAndPutBackSideBySide) {
  std::shared_ptr<OverlapNetwork> net;
  Harness h([&](tunnel::TunnelManagerOptions& o) {
    net = std::make_shared<OverlapNetwork>(h.io);
    o.network = net;
  });
  auto with_dns = h.request();
  with_dns.dns = {"10.99.0.1"};
  ASSERT_TRUE(h.await(h.manager->connect(with_dns)));
  EXPECT_EQ(net->set_overlapped_, 2) << "DNS and routes were set one after the other";
  ASSERT_TRUE(h.await(h.manager->disconnect()));
  EXPECT_EQ(net->restore_overlapped_, 2) << "routes and DNS were put back one after the other";

  // Routes the system refuses still fail the connect, and the DNS set beside them is put back.
  net->routes_fail = true;
  net->dns_restored_ = false;
  with_dns = h.request();
  with_dns.dns = {"10.99.0.1"};
  auto failed = h.await(h.manager->connect(with_dns));
  ASSERT_FALSE(failed);
  EXPECT_NE(page_text(failed.error()).find("Tunnel error: Failed to set VPN routes: refused"), std::string::npos)
      << page_text(failed.error());
  EXPECT_TRUE(net->dns_restored_);
  EXPECT_FALSE(h.manager->connected());
}

// A device the loop's threads cannot take (no descriptor) is refused at connect: the connect
// fails with the reason, the device is closed, nothing stays connected, and the next connect
// with a usable device comes up.
TEST(TunnelManagerStart, LoopWhoseThreadsCannotStartFailsTheConnect) {
  class NoDescriptorDevice final : public tun::TunReadWrite {
   public:
    explicit NoDescriptorDevice(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
    ~NoDescriptorDevice() override { *closed_ = true; }
    asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
      co_return std::unexpected(tun::packet_io_error(std::make_error_code(std::errc::operation_not_supported)));
    }
    asio::awaitable<Result<void>> write(std::span<const std::uint8_t>) override {
      co_return std::unexpected(tun::packet_io_error(std::make_error_code(std::errc::operation_not_supported)));
    }

   private:
    std::shared_ptr<std::atomic<bool>> closed_;
  };
  auto closed = std::make_shared<std::atomic<bool>>(false);
  bool usable = false;
  Harness h([&](tunnel::TunnelManagerOptions& o) {
    o.device = [&, usable_device = o.device](const asio::any_io_executor& ex, asio::ip::address_v4 ip,
                                             std::uint16_t mtu) -> Result<tunnel::LoopDevice> {
      if (usable) return usable_device(ex, ip, mtu);
      return std::make_unique<NoDescriptorDevice>(closed);
    };
  });

  auto failed = h.await(h.manager->connect(h.request()));
  ASSERT_FALSE(failed) << "a loop that cannot move packets was reported connected";
  EXPECT_NE(page_text(failed.error()).find("Failed to start the tunnel's packet loop"), std::string::npos)
      << page_text(failed.error());
  EXPECT_TRUE(h.run_until([&] { return closed->load(); }, 2s)) << "the device was not let go";
  EXPECT_FALSE(h.manager->connected());

  usable = true;
  ASSERT_TRUE(h.await(h.manager->connect(h.request())));
  EXPECT_TRUE(h.manager->connected());
  ASSERT_TRUE(h.await(h.manager->disconnect()));
}

// Bonded connects over one link on loopback (not pinned: the name only labels it); a second UDP
// socket plays the aggregator.
struct BondedHarness {
  std::vector<platform::InterfaceAddress> interfaces = {{"eth0", asio::ip::make_address("127.0.0.1"), 1}};
  Harness h{[this](tunnel::TunnelManagerOptions& o) {
    o.bonding_options.channels.discover = [this] { return interfaces; };
    o.bonding_options.channels.pin = nullptr;
    o.bonding_options.monitor_interval = 20ms;
  }};
  asio::ip::udp::socket aggregator{h.io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048);

  tunnel::ConnectRequest request(const char* mode = "Speed") {
    auto r = h.request();
    r.bonding_mode = mode;
    r.bonding_port = aggregator.local_endpoint().port();
    return r;
  }
  // Datagrams that reach the aggregator within `d`.
  std::size_t arriving_within(std::chrono::milliseconds d) {
    std::size_t n = 0;
    h.run_until([&] {
      boost::system::error_code ec;
      while (aggregator.available(ec) > 0) {
        aggregator.receive(asio::buffer(buf), 0, ec);
        ++n;
      }
      return false;
    }, d);
    return n;
  }
};

TEST(TunnelManagerBonding, DisconnectSilencesTheLinksAndKeepsTheTable) {
  BondedHarness b;
  ASSERT_TRUE(b.h.await(b.h.manager->connect(b.request())));
  ASSERT_TRUE(b.h.manager->bonding_layer());
  EXPECT_GE(b.arriving_within(100ms), 2u) << "the announce and pings";
  ASSERT_TRUE(b.h.await(b.h.manager->disconnect()));
  b.arriving_within(20ms);  // what was already on its way
  EXPECT_EQ(b.arriving_within(200ms), 0u) << "nothing leaves by a link after disconnect";
  const auto table = b.h.manager->channel_table();
  ASSERT_TRUE(table);
  auto statuses = b.h.await([](tunnel::bonding::SharedChannelTable t) -> asio::awaitable<std::size_t> {
    auto g = co_await t->read();
    for (const auto& [id, c] : g->channels) EXPECT_TRUE(c.socket->closed());
    co_return g->snapshot().size();
  }(table));
  EXPECT_EQ(statuses, 1u);

  // An unbonded connect clears both.
  ASSERT_TRUE(b.h.await(b.h.manager->connect(b.h.request())));
  EXPECT_FALSE(b.h.manager->channel_table());
  EXPECT_FALSE(b.h.manager->bonding_layer());
  ASSERT_TRUE(b.h.await(b.h.manager->disconnect()));
}

// A bonded connect that cannot work is refused and leaves nothing behind: the device closed,
// no layer running, the last table in place.
TEST(TunnelManagerBonding, RefusedWithoutAnIPv4AggregatorOrAnyLink) {
  BondedHarness b;
  auto v6 = b.request();
  v6.endpoint = asio::ip::udp::endpoint(asio::ip::make_address("::1"), b.h.server.local_endpoint().port());
  auto no_links = b.request();
  struct Case {
    const char* what;
    tunnel::ConnectRequest request;
    bool links;
    const char* error;
  } cases[] = {
      {"IPv6 aggregator", v6, true, "Tunnel error: Bonding needs an IPv4 server address"},
      {"no interface", no_links, false, "Tunnel error: No network interface available for bonding"},
  };
  for (auto& c : cases) {
    if (!c.links) b.interfaces.clear();
    auto r = b.h.await(b.h.manager->connect(c.request));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(page_text(r.error()), c.error);
    EXPECT_FALSE(b.h.manager->connected());
    EXPECT_FALSE(b.h.manager->bonding_layer()) << c.what;
    ASSERT_FALSE(b.h.devices.empty());
    EXPECT_TRUE(b.h.devices.back()->closed()) << c.what;
    EXPECT_EQ(b.arriving_within(100ms), 0u) << c.what;
  }
}
