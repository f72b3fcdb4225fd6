// TunnelManager::disconnect and the end of a packet loop: told to stop, then waited for within
// the time limit; a loop that did not let go in time is kept so the next connect can wait for it.
#include "tunnel/tunnel_manager.hpp"

#include "log/log.hpp"

namespace corvane::tunnel {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "corvane::tunnel";

// Both waits below use this one predicate: every distinct one would compile the whole race of
// a watched value against a deadline once more.
constexpr auto loop_done = [](bool done) { return done; };
}  // namespace

asio::awaitable<bool> TunnelManager::stop_loop() {
  if (auto tx = std::exchange(shutdown_tx_, std::nullopt)) tx->send(true);
  auto finished = std::exchange(loop_finished_, std::nullopt);
  if (!finished) co_return true;
  // The next connect must find utun99 free and the old loop no longer counting.
  const bool stopped = co_await finished->wait_until_for(loop_done, options_.loop_stop_timeout);
  if (!stopped) {
    CLOG_WARN(kTarget, "Packet loop did not stop in time",
              {"timeout_ms", options_.loop_stop_timeout.count()});
    lingering_loop_ = std::move(finished);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> TunnelManager::wait_for_old_loop() {
  if (!lingering_loop_) co_return true;
  const bool stopped = co_await lingering_loop_->wait_until_for(loop_done, options_.loop_stop_timeout);
  if (!stopped) co_return false;
  lingering_loop_.reset();
  co_return true;
}

asio::awaitable<Result<void>> TunnelManager::disconnect() {
  if (!connected_) co_return std::unexpected(Error(Error::Code::not_connected, "Not connected"));
  CLOG_INFO(kTarget, "Disconnecting WireGuard tunnel");
  if (auto tx = shutdown_tx_) tx->send(true);
  // Its sockets close now: nothing more leaves by the bonded links. The table stays readable.
  if (bonding_layer_) bonding_layer_->stop();
  co_await restore_dns_and_routes();
  co_await gate(TunnelStep::routes_restored);
  const bool released = co_await stop_loop();
  co_await gate(TunnelStep::loop_stopped);
  // Traffic no longer goes through the tunnel either way; what may be left is a loop that still
  // holds the device, which the next connect waits for.
  connected_ = false;
  if (!released) {
    co_return std::unexpected(Error(Error::Code::tunnel, "Disconnect incomplete: the packet loop has not released " +
                                                             std::string(platform::kTunnelDevice)));
  }
  CLOG_INFO(kTarget, "WireGuard tunnel disconnected");
  co_return Result<void>{};
}

}  // namespace corvane::tunnel
