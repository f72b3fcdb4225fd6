// TunnelManager::connect and its steps: first what the tunnel is made of (engine, device,
// socket, bonding layer, the route to the server), changing nothing the system routes by; then
// the packet loop, and DNS and routes into it (those in tunnel_manager_routes.cpp).
#include "tunnel/tunnel_manager.hpp"

#include "log/log.hpp"
#include "platform/ip_address.hpp"
#include "tunnel/derive.hpp"
#include "tunnel/tunnel_device.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace corvane::tunnel {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {
constexpr std::string_view kTarget = "corvane::tunnel";

// Stops a bonding layer when a connect gives up after starting it.
class LayerStopper {
 public:
  explicit LayerStopper(std::shared_ptr<bonding::BondingLayer> layer) : layer_(std::move(layer)) {}
  ~LayerStopper() {
    if (layer_) layer_->stop();
  }
  LayerStopper(const LayerStopper&) = delete;
  LayerStopper& operator=(const LayerStopper&) = delete;
  void release() { layer_.reset(); }

 private:
  std::shared_ptr<bonding::BondingLayer> layer_;
};

// A v4-mapped address is an IPv4 endpoint in every respect that matters here.
ip::udp::endpoint ipv4_if_mapped(const ip::udp::endpoint& ep) {
  return {platform::unmapped(ep.address()), ep.port()};
}

// The engine refuses some keys (a low-order point the server should never send): a loop started
// with one ends at once, so routes and DNS set after it would lead nowhere. Made first, before
// anything is changed.
Result<std::unique_ptr<wireguard::Tunnel>> make_engine(const ConnectRequest& req) {
  wireguard::TunnelConfig engine_config;
  engine_config.private_key = req.private_key;
  engine_config.peer_public_key = req.server_public_key;
  auto engine = wireguard::Tunnel::create(std::move(engine_config));
  if (!engine) {
    CLOG_ERROR(kTarget, "Failed to create WireGuard tunnel state: " + engine.error().describe());
    return std::unexpected(std::move(engine.error()).wrap("The server's WireGuard key cannot be used", Error::Code::tunnel));
  }
  return engine;
}

// The carrier of the direct path; its family follows the endpoint (an IPv6 server needs an IPv6
// socket).
Result<ip::udp::socket> open_socket(const asio::any_io_executor& ex, const ip::udp::endpoint& endpoint) {
  const bool v6 = endpoint.address().is_v6();
  ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(v6 ? ip::udp::v6() : ip::udp::v4(), ec);
  if (!ec) socket.bind(ip::udp::endpoint(v6 ? ip::udp::v6() : ip::udp::v4(), 0), ec);
  if (ec) return std::unexpected(Error(Error::Code::tunnel, "Failed to bind UDP socket: " + ec.message()));
  socket.connect(endpoint, ec);
  if (ec) return std::unexpected(Error(Error::Code::tunnel, "Failed to connect UDP socket: " + ec.message()));
  return socket;
}

std::string endpoint_text(const ip::udp::endpoint& ep) {
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                              : ep.address().to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

struct TunnelManager::Parts {
  std::unique_ptr<wireguard::Tunnel> engine;
  LoopDevice device;
  ip::udp::socket socket;
  std::shared_ptr<bonding::BondingLayer> bonded;
  ServerRoute route;
};

// g++ 12 pairs Boost.Asio's coroutine-frame allocation with its sized delete wrongly once both
// are inlined in these two (a false -Wmismatched-new-delete, GCC bug 109224); the pairing is
// sound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> TunnelManager::connect(ConnectRequest req) {
  if (connected_) co_return std::unexpected(Error(Error::Code::already_connected, "Already connected"));
  req.endpoint = ipv4_if_mapped(req.endpoint);
  CLOG_INFO(kTarget, "Starting WireGuard tunnel", {"endpoint", endpoint_text(req.endpoint)},
            {"assigned_ip", req.assigned_ip.to_string()});
  const std::uint16_t mtu = tunnel_mtu(req.bonding_mode);
  auto parts = co_await make_parts(req, mtu);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  const std::shared_ptr<bonding::BondingLayer> bonded = parts->bonded;
  const ServerRoute route = parts->route;
  // From here on a failed connect must leave no bonding work running.
  LayerStopper stop_on_failure(bonded);

  // Bringing it up: the loop, then DNS and routes into it.
  auto ex = co_await asio::this_coro::executor;
  auto started = co_await start_loop(ex, std::move(parts->engine), std::move(parts->device), std::move(parts->socket),
                                     bonded);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_await gate(TunnelStep::loop_started);
  if (auto routed = co_await set_dns_and_routes(std::move(req.dns), route); !routed) {
    co_return std::unexpected(std::move(routed.error()));
  }
  co_await gate(TunnelStep::routes_set);
  stop_on_failure.release();
  install_bonding_state(bonded ? bonded->channels() : nullptr, bonded);
  server_ip_ = route.server;
  connected_ = true;
  CLOG_INFO(kTarget, "WireGuard tunnel established", {"mtu", mtu});
  co_return Result<void>{};
}

asio::awaitable<Result<TunnelManager::Parts>> TunnelManager::make_parts(const ConnectRequest& req, std::uint16_t mtu) {
  auto engine = make_engine(req);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  // A loop that an earlier disconnect could not stop still holds utun99: a second device of
  // that name would fail, or worse, share packets with the old loop.
  const bool device_free = co_await wait_for_old_loop();
  if (!device_free) {
    co_return std::unexpected(Error(Error::Code::tunnel, "Failed to create TUN device: the previous connection has not released " +
                                                             std::string(platform::kTunnelDevice)));
  }
  auto ex = co_await asio::this_coro::executor;
  auto device = make_device(ex, req.assigned_ip, mtu);
  if (!device) co_return std::unexpected(std::move(device.error()));
  co_await gate(TunnelStep::device_created);
  auto socket = open_socket(ex, req.endpoint);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto bonded = co_await start_bonding(ex, req);
  if (!bonded) co_return std::unexpected(std::move(bonded.error()));
  LayerStopper stop_on_failure(*bonded);
  auto route = co_await learn_server_route(req.endpoint, *socket, *bonded != nullptr);
  if (!route) co_return std::unexpected(std::move(route.error()));
  stop_on_failure.release();
  Parts parts{std::move(*engine), std::move(*device), std::move(*socket), std::move(*bonded), std::move(*route)};
  co_return std::move(parts);
}
#pragma GCC diagnostic pop

Result<LoopDevice> TunnelManager::make_device(const asio::any_io_executor& ex, ip::address_v4 assigned_ip,
                                              std::uint16_t mtu) const {
  if (options_.device) {
    auto made = options_.device(ex, assigned_ip, mtu);
    // Whatever the factory's own code, the page shows it as a tunnel failure.
    if (!made && !made.error().is(Error::Code::tunnel)) return std::unexpected(Error(Error::Code::tunnel, made.error().describe()));
    return made;
  }
  auto made = create_tun_device(ex, assigned_ip, mtu);
  if (!made) return std::unexpected(std::move(made.error()));
  return LoopDevice(std::move(*made));
}

asio::awaitable<Result<std::shared_ptr<bonding::BondingLayer>>> TunnelManager::start_bonding(
    const asio::any_io_executor& ex, const ConnectRequest& req) {
  std::shared_ptr<bonding::BondingLayer> bonded;
  if (!req.bonding_mode) co_return bonded;
  const auto mode = bonding_mode_number(*req.bonding_mode);
  if (!mode) co_return std::unexpected(Error(Error::Code::tunnel, "Invalid bonding mode"));
  const auto aggregator = aggregator_address(req.endpoint, req.bonding_port);
  // Every channel is an IPv4 socket bound to an interface's IPv4 address: none could reach an
  // IPv6 aggregator.
  if (aggregator.address().is_v6()) {
    co_return std::unexpected(Error(Error::Code::tunnel, "Bonding needs an IPv4 server address"));
  }
  CLOG_INFO(kTarget, "Bonding: connecting to aggregator", {"bonding_endpoint", endpoint_text(aggregator)});
  const auto token = bonding_session_token(req.bonding_token, req.session_id);
  if (options_.bonding) {
    bonded = options_.bonding(ex, aggregator, *mode, token);
  } else {
    bonded = std::make_shared<bonding::BondingLayer>(ex, aggregator, *mode, token.bytes(), options_.bonding_options);
  }
  if (!bonded) co_return std::unexpected(Error(Error::Code::tunnel, "Failed to start bonding"));
  LayerStopper stop_on_failure(bonded);
  bonded->start();
  co_await bonded->wait_first_discovery(options_.first_discovery_limit);
  bool any = false;
  {
    auto table = co_await bonded->channels()->read();
    any = !table->channels.empty();
  }
  if (!any) co_return std::unexpected(Error(Error::Code::tunnel, "No network interface available for bonding"));
  stop_on_failure.release();
  co_return bonded;
}

asio::awaitable<Result<TunnelManager::ServerRoute>> TunnelManager::learn_server_route(const ip::udp::endpoint& endpoint,
                                                                                     ip::udp::socket& socket,
                                                                                     bool bonded) {
  // Learn where the server's datagrams must go before the tunnel's routes change it. A route
  // tool that cannot run means no routes: refuse now, before anything was changed.
  ServerRoute out;
  out.server = server_address(endpoint);
  if (!out.server) co_return out;
  auto route = co_await network_->query_default_route();
  if (!route) co_return std::unexpected(std::move(route.error()).wrap("Failed to set VPN routes", Error::Code::tunnel));
  out.previous = *route;
  if (!out.previous.gateway.empty()) co_return out;
  // No gateway to pin a host route to: pin the socket to the device itself so the tunnel's own
  // datagrams never enter the tunnel.
  if (!out.previous.device.empty() && !bonded) {
    const bool v6 = endpoint.address().is_v6();
    if (auto pinned = platform::bind_socket_to_device(socket.native_handle(), out.previous.device, v6); !pinned) {
      CLOG_WARN(kTarget, "Failed to pin the tunnel socket to its device", {"error", pinned.error()});
    } else {
      CLOG_INFO(kTarget, "Tunnel socket pinned to device", {"device", out.previous.device});
    }
  } else if (out.previous.device.empty()) {
    CLOG_WARN(kTarget, "No default route: the tunnel's own datagrams follow the system's routes");
  }
  co_return out;
}

asio::awaitable<Result<void>> TunnelManager::start_loop(const asio::any_io_executor& ex, std::unique_ptr<wireguard::Tunnel> engine,
                                                LoopDevice device, ip::udp::socket socket,
                                                std::shared_ptr<bonding::BondingLayer> bonded) {
  runtime::Watch<bool> shutdown(false);
  runtime::Watch<bool> finished(false);
  {
    auto g = co_await stats_->write();
    *g = state::ConnectionStats{};
    g->connected_since = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  TransportLayer transport = bonded ? TransportLayer(std::shared_ptr<BondedTransport>(std::move(bonded)))
                                    : TransportLayer(DirectTransport{std::move(socket)});
  LoopOptions loop_options;
  loop_options.dns_filter = options_.dns_filter;
  const bool running = run_tunnel(ex, std::move(engine), std::move(device), std::move(transport), shutdown, stats_,
                                  finished, std::move(loop_options));
  // Kept also when it could not start: its end is still awaited before the next device is made.
  shutdown_tx_ = shutdown;
  loop_finished_ = finished;
  if (!running) co_return std::unexpected(Error(Error::Code::tunnel, "Failed to start the tunnel's packet loop"));
  co_return Result<void>{};
}

}  // namespace corvane::tunnel
