#pragma once
// The one owner of the VPN tunnel's state. Start-up creates one TunnelManager and shares it
// behind an AsyncRwLock; connect and disconnect are called with its write lock held for the
// whole operation, get_stats with at least the read lock.
#include "errors/app_error.hpp"
#include "json/uuid.hpp"
#include "platform/network.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/watch.hpp"
#include "state/records.hpp"
#include "tunnel/bonding/channels.hpp"
#include "tunnel/packet_loop.hpp"
#include "tunnel/transport.hpp"
#include "wireguard/keys.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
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

// What a bonded connect needs from the bonding layer: the carrier for the packet loop. Given
// the aggregator address, the mode number and the bonding session token.
using BondingFactory = std::function<std::shared_ptr<BondedTransport>(
    const boost::asio::ip::udp::endpoint& aggregator, std::uint8_t mode, const json::Uuid& token)>;

struct TunnelManagerOptions {
  std::shared_ptr<platform::NetworkConfigurator> network;  // null: this platform's backend
  platform::NetworkOptions network_options;                // used when `network` is null
  BondingFactory bonding;                                  // null: bonded connects are refused
  // How long disconnect waits for the packet loop to let go of the device and the socket.
  std::chrono::milliseconds loop_stop_timeout{std::chrono::seconds(3)};
};

class TunnelManager {
 public:
  TunnelManager();
  explicit TunnelManager(TunnelManagerOptions options);
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  boost::asio::awaitable<std::expected<void, errors::AppError>> connect(ConnectRequest request);
  boost::asio::awaitable<std::expected<void, errors::AppError>> disconnect();

  // The statistics with the duration brought up to date.
  boost::asio::awaitable<state::ConnectionStats> get_stats() const;

  bool connected() const { return connected_; }
  const SharedStats& stats() const { return stats_; }
  std::optional<boost::asio::ip::address_v4> server_ip() const { return server_ip_; }
  // The bonded carrier of the last bonded connect (absent until one happened).
  const std::shared_ptr<BondedTransport>& bonding() const { return bonding_; }

  // The channel table and the live layer of the last bonded connection. Absent until the
  // first one; a disconnect or an unbonded connection leaves them in place.
  const bonding::SharedChannelTable& channel_table() const { return channel_table_; }
  const std::shared_ptr<bonding::BondingLayer>& bonding_layer() const { return bonding_layer_; }
  // A bonded connection puts its table and layer in place of the previous ones.
  void install_bonding_state(bonding::SharedChannelTable table, std::shared_ptr<bonding::BondingLayer> layer) {
    channel_table_ = std::move(table);
    bonding_layer_ = std::move(layer);
  }

 private:
  // Stops the running loop and waits (bounded) until it has closed the device and socket.
  boost::asio::awaitable<void> stop_loop();

  TunnelManagerOptions options_;
  std::shared_ptr<platform::NetworkConfigurator> network_;
  std::optional<runtime::Watch<bool>> shutdown_tx_;
  std::optional<runtime::Watch<bool>> loop_finished_;
  SharedStats stats_;
  std::shared_ptr<BondedTransport> bonding_;
  bonding::SharedChannelTable channel_table_;
  std::shared_ptr<bonding::BondingLayer> bonding_layer_;
  std::optional<boost::asio::ip::address_v4> server_ip_;
  bool connected_ = false;
};

}  // namespace corvane::tunnel
