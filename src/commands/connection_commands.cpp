// The connection commands' registration, get_connection_status, and the small steps the others
// share. connect (with its bring-up), the tear-downs and the session heartbeat each have files of
// their own: connection_commands_connect.cpp, _bring_up.cpp, _teardown.cpp, _session.cpp.
#include "commands/connection_commands_steps.hpp"

#include "commands/events.hpp"
#include "commands/register.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace corvane::commands {

void announce(const Managed& m, state::ConnectionState s) {
  if (m.app_handle) emit_connection_state(*m.app_handle, std::move(s));
}

asio::awaitable<bool> tunnel_up(const Managed& m) {
  auto t = co_await m.tunnel->read();
  co_return t->connected();
}

std::expected<void, errors::AppError> page_result(Result<void> r) {
  if (r) return {};
  return std::unexpected(errors::AppError::from(r.error()));
}

Task<state::ConnectionStatus> connection_status_command(const Managed& m) {
  state::ConnectionStatus status;
  {
    auto s = co_await m.app_state->read();
    status.state = s->connection_state;
    status.info = s->connection;
    if (status.state == state::ConnectionState::connected()) status.stats = co_await tunnel::read_stats(m.tunnel_stats);
  }
  co_return status;
}

void Managed::set_tunnel(std::shared_ptr<runtime::AsyncRwLock<tunnel::TunnelManager>> manager) {
  tunnel_stats = manager->try_read().value()->stats();
  tunnel = std::move(manager);
}

void register_connection_commands(Dispatcher& d) {
  d.add<std::optional<json::Uuid>, std::optional<json::Uuid>>("connect", {"entryServerId", "exitServerId"},
                                                              &connect_command);
  d.add<>("disconnect", {}, &disconnect_command);
  d.add<>("get_connection_status", {}, &connection_status_command);
  d.add<>("logout", {}, &logout_command);
}

}  // namespace corvane::commands
