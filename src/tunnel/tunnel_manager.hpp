#pragma once
// The one owner of the VPN tunnel's state. Start-up creates one TunnelManager and shares it
// behind an AsyncRwLock; connect and disconnect are called with its write lock held for the
// whole operation, get_stats with at least the read lock.
#include "errors/error.hpp"
#include "json/uuid.hpp"
#include "platform/network.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/watch.hpp"
#include "state/records.hpp"
#include "tunnel/bonding/channels.hpp"
#include "tunnel/bonding/layer.hpp"
#include "tunnel/packet_loop.hpp"
#include "tunnel/transport.hpp"
#include "wireguard/keys.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tunnel {

struct ConnectRequest {
  wireguard::SecretKey private_key;
  wireguard::PublicKey server_public_key{};
  boost::asio::ip::udp::endpoint endpoint;
  boost::asio::ip::address_v4 assigned_ip;
  std::vector<std::string> dns;
  std::optional<std::string> bonding_mode;   // absent: no bonding
  std::optional<std::string> bonding_token;
  std::optional<std::uint16_t> bonding_port;
  json::Uuid session_id;
};

// Makes (not starts) the bonding layer of a bonded connect, given the aggregator address (IPv4),
// the mode number and the bonding session token.
using BondingFactory = std::function<std::shared_ptr<bonding::BondingLayer>(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& aggregator,
    std::uint8_t mode, const json::Uuid& token)>;

// Makes the tunnel's packet device: `utun99` with the assigned address and the MTU. An error is
// what connect reports (a `tunnel` error, "Failed to create TUN device: …").
using DeviceFactory = std::function<Result<LoopDevice>(
    const boost::asio::any_io_executor& executor, boost::asio::ip::address_v4 assigned_ip, std::uint16_t mtu)>;

// The steps of connect and disconnect at which a StepGate is awaited, in the order they come.
enum class TunnelStep {
  device_created,   // connect: the device exists, nothing else was done
  loop_started,     // connect: the packet loop runs, DNS and routes are not set yet
  routes_set,       // connect: DNS and routes are set, the manager is not connected yet
  routes_restored,  // disconnect: routes and DNS are put back, the loop may still run
  loop_stopped,     // disconnect: the loop was waited for (whether or not it let go in time)
};

// Awaited at each step when set, with the manager's write lock held as in real use: a test can
// hold a bring-up or a tear-down at a chosen step and look at (or race) what is visible then.
// The function object stays in the manager's options, so a lambda coroutine may capture.
using StepGate = std::function<boost::asio::awaitable<void>(TunnelStep)>;

struct TunnelManagerOptions {
  std::shared_ptr<platform::NetworkConfigurator> network;  // null: this platform's backend
  platform::NetworkOptions network_options;                // used when `network` is null
  BondingFactory bonding;                                  // null: the real layer with `bonding_options`
  bonding::BondingOptions bonding_options;
  // How long a bonded connect waits for the first discovery pass.
  std::chrono::milliseconds first_discovery_limit{std::chrono::seconds(1)};
  DeviceFactory device;                                    // null: the system's TUN device (root)
  StepGate step_gate;                                      // null: no pauses
  // Handed to the packet loop; the application passes none (tools and tests may).
  std::shared_ptr<const dns_filter::DnsFilter> dns_filter;
  // How long disconnect waits for the packet loop to let go of the device and the socket, and
  // how long a connect waits for a loop an earlier disconnect left holding them.
  std::chrono::milliseconds loop_stop_timeout{std::chrono::seconds(3)};
};

// The statistics with the duration brought up to date, behind their own lock only: a status read
// needs no lock of the manager, which a disconnect holds for its whole tear-down.
boost::asio::awaitable<state::ConnectionStats> read_stats(const SharedStats& stats);

class TunnelManager {
 public:
  TunnelManager();
  explicit TunnelManager(TunnelManagerOptions options);
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // Errors: `already_connected`, else `tunnel` with what failed ("Failed to set VPN routes: …").
  // Nothing stays changed after a failure.
  boost::asio::awaitable<Result<void>> connect(ConnectRequest request);
  // Routes and DNS are put back and the manager is no longer connected even when this fails:
  // the error says the packet loop did not let go of the device within the time limit. A
  // connect then waits (up to the same limit) for the old loop and is refused while it still
  // holds the device.
  // Errors: `not_connected`, or `tunnel` for the loop that did not let go.
  boost::asio::awaitable<Result<void>> disconnect();

  // Once at start, before the first connect: undoes the DNS settings and the server route that
  // a run which ended while connected (a crash, kill -9) left behind. Never fails (logged).
  boost::asio::awaitable<void> clean_stale_state();

  // The statistics with the duration brought up to date.
  boost::asio::awaitable<state::ConnectionStats> get_stats() const;

  bool connected() const { return connected_; }
  const SharedStats& stats() const { return stats_; }
  std::optional<boost::asio::ip::address_v4> server_ip() const { return server_ip_; }
  // The channel table and the layer of the last bonded connection. Absent until the first one
  // and after an unbonded connect; a disconnect stops the layer (its sockets close, nothing is
  // sent any more) and leaves both in place, so the table stays readable and switchable.
  const bonding::SharedChannelTable& channel_table() const { return channel_table_; }
  const std::shared_ptr<bonding::BondingLayer>& bonding_layer() const { return bonding_layer_; }
  // Puts a table and layer in place of the previous ones, stopping the previous layer.
  void install_bonding_state(bonding::SharedChannelTable table, std::shared_ptr<bonding::BondingLayer> layer);

 private:
  // Where the server's datagrams go outside the tunnel: the host route connect adds (none when
  // the server is not an IPv4 address) through the default route found before it.
  struct ServerRoute {
    std::optional<boost::asio::ip::address_v4> server;
    platform::DefaultRoute previous;
  };

  // What connect brings up: the engine, the device, the direct socket, the bonding layer (null
  // without bonding) and the route to the server. Defined with connect.
  struct Parts;

  // The steps of connect, in their order. make_parts makes what the tunnel is made of (the next
  // three are its steps) and changes nothing the system routes by; the last two bring it up.
  boost::asio::awaitable<Result<Parts>> make_parts(const ConnectRequest& req, std::uint16_t mtu);
  Result<LoopDevice> make_device(const boost::asio::any_io_executor& ex, boost::asio::ip::address_v4 assigned_ip,
                                 std::uint16_t mtu) const;
  // The bonding layer of a bonded connect, started and with at least one channel; null without
  // bonding. A layer that fails here is stopped.
  boost::asio::awaitable<Result<std::shared_ptr<bonding::BondingLayer>>> start_bonding(
      const boost::asio::any_io_executor& ex, const ConnectRequest& req);
  // Asks for the default route (the host route to the server goes through it) and, when it has
  // no gateway, pins the direct socket to its device.
  boost::asio::awaitable<Result<ServerRoute>> learn_server_route(const boost::asio::ip::udp::endpoint& endpoint,
                                                                 boost::asio::ip::udp::socket& socket, bool bonded);
  // Fresh statistics and the packet loop over the bonded layer, or over `socket` without one; an
  // error when the loop could not start (it has then let go of the device and the socket).
  boost::asio::awaitable<Result<void>> start_loop(const boost::asio::any_io_executor& ex,
                                          std::unique_ptr<wireguard::Tunnel> engine, LoopDevice device,
                                          boost::asio::ip::udp::socket socket,
                                          std::shared_ptr<bonding::BondingLayer> bonded);
  // DNS and routes into the running loop; when the routes fail, undoes DNS and routes and stops
  // the loop again.
  boost::asio::awaitable<Result<void>> set_dns_and_routes(std::vector<std::string> dns, const ServerRoute& route);
  // The first step of disconnect: the server route and the tunnel's routes removed and DNS put
  // back, side by side; failures are logged, never returned.
  boost::asio::awaitable<void> restore_dns_and_routes();

  // Stops the running loop and waits (bounded) until it has closed the device and socket;
  // false when it did not in time (it is then kept in `lingering_loop_`).
  boost::asio::awaitable<bool> stop_loop();
  // Waits (bounded) for a loop an earlier stop left running; false while it still runs.
  boost::asio::awaitable<bool> wait_for_old_loop();
  boost::asio::awaitable<void> gate(TunnelStep step);

  TunnelManagerOptions options_;
  std::shared_ptr<platform::NetworkConfigurator> network_;
  std::optional<runtime::Watch<bool>> shutdown_tx_;
  std::optional<runtime::Watch<bool>> loop_finished_;
  std::optional<runtime::Watch<bool>> lingering_loop_;  // stopped, but not finished in time
  SharedStats stats_;
  bonding::SharedChannelTable channel_table_;
  std::shared_ptr<bonding::BondingLayer> bonding_layer_;
  std::optional<boost::asio::ip::address_v4> server_ip_;
  bool connected_ = false;
};

}  // namespace corvane::tunnel
