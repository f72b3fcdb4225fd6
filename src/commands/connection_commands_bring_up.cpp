// The part of connect that holds the lifecycle mutex: the tunnel manager's bring-up, and
// AppState and the page settled to what is true afterwards.
#include "commands/connection.hpp"
#include "commands/connection_commands_steps.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace corvane::commands {

namespace {

using errors::AppError;
using state::ConnectionState;

// What the tunnel manager brings up, from this device's keys and the backend's configuration.
tunnel::ConnectRequest tunnel_request(const WgKeyPair& keys, const ClientConfig& config,
                                      std::optional<std::string> bonding) {
  tunnel::ConnectRequest request;
  request.private_key = keys.private_key;
  request.server_public_key = config.server_public_key;
  request.endpoint = config.endpoint;
  request.assigned_ip = config.assigned_ip;
  request.dns = config.dns;
  request.bonding_mode = std::move(bonding);
  request.bonding_token = config.bonding_session_token;
  request.bonding_port = config.bonding_port;
  request.session_id = config.session_id;
  return request;
}

}  // namespace

asio::awaitable<void> settle_failed_connect(const Managed& m, const AppError& error) {
  const bool up = co_await tunnel_up(m);
  {
    auto s = co_await m.app_state->write();
    s->restore_after_failed_connect(up);
  }
  announce(m, ConnectionState::error(error.message()));
  // Lost to another connect's tunnel: no error shown over a live connection.
  if (up) announce(m, ConnectionState::connected());
}

asio::awaitable<std::expected<void, AppError>> bring_up(const Managed& m, const WgKeyPair& keys,
                                                        const ClientConfig& config, const std::optional<std::string>& bonding,
                                                        const state::ConnectionInfo& info, std::uint64_t sign_outs) {
  tunnel::ConnectRequest request = tunnel_request(keys, config, bonding);
  std::expected<void, AppError> up;
  auto life = co_await m.coordination->lifecycle.lock();
  if (*life != sign_outs) {
    // The user signed out while this connect was asking the backend.
    up = std::unexpected(AppError::auth("Not logged in"));
  } else {
    auto t = co_await m.tunnel->write();
    auto made = co_await t->connect(std::move(request));
    up = page_result(std::move(made));
  }
  if (!up) {
    co_await settle_failed_connect(m, up.error());
    co_return up;
  }
  {
    auto s = co_await m.app_state->write();
    s->record_connection(info);
  }
  announce(m, ConnectionState::connected());
  co_return up;
}

}  // namespace corvane::commands
