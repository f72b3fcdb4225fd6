// The manager's life and what it reports: construction, the state a stale run left, the
// statistics and the bonding state. Bring-up, the system's DNS and routes, and tear-down each
// have a file of their own (tunnel_manager_connect.cpp, _routes.cpp, _teardown.cpp), so that no
// file compiles the coroutine machinery of another's job.
#include "tunnel/tunnel_manager.hpp"

#include "tunnel/derive.hpp"

#include <chrono>

namespace corvane::tunnel {

namespace asio = boost::asio;

TunnelManager::TunnelManager() : TunnelManager(TunnelManagerOptions{}) {}

TunnelManager::TunnelManager(TunnelManagerOptions options)
    : options_(std::move(options)),
      network_(options_.network),
      stats_(std::make_shared<runtime::AsyncRwLock<state::ConnectionStats>>()) {
  if (!network_) {
    network_ = platform::make_network_configurator(std::make_shared<runtime::SystemProcessRunner>(),
                                                   options_.network_options);
  }
}

TunnelManager::~TunnelManager() {
  // Tell a running loop to stop; routes and DNS stay as they are.
  if (auto tx = std::exchange(shutdown_tx_, std::nullopt)) tx->send(true);
  if (bonding_layer_) bonding_layer_->stop();
}

void TunnelManager::install_bonding_state(bonding::SharedChannelTable table, std::shared_ptr<bonding::BondingLayer> layer) {
  if (bonding_layer_ && bonding_layer_ != layer) bonding_layer_->stop();
  channel_table_ = std::move(table);
  bonding_layer_ = std::move(layer);
}

asio::awaitable<void> TunnelManager::clean_stale_state() { co_await network_->clean_stale_state(); }

asio::awaitable<state::ConnectionStats> read_stats(const SharedStats& stats) {
  auto guard = co_await stats->read();
  co_return stats_snapshot(*guard, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now()));
}

asio::awaitable<state::ConnectionStats> TunnelManager::get_stats() const { co_return co_await read_stats(stats_); }

asio::awaitable<void> TunnelManager::gate(TunnelStep step) {
  if (options_.step_gate) co_await options_.step_gate(step);
}

}  // namespace corvane::tunnel
