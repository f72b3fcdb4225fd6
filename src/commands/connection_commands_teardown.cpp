// The tear-downs: disconnect, logout, and the steps run when the application ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "commands/adblock_commands.hpp"
#include "commands/connection.hpp"
#include "commands/connection_commands_steps.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace corvane::commands {

namespace {

using errors::AppError;
using state::ConnectionState;
using Done = std::expected<void, AppError>;

// Both stored tokens, the access token first; the first failure ends the job.
Done delete_stored_tokens(std::shared_ptr<keychain::Keychain> kc) {
  if (auto gone = errors::to_app(kc->remove(keychain::ACCESS_TOKEN)); !gone) return gone;
  return errors::to_app(kc->remove(keychain::REFRESH_TOKEN));
}

// Takes the tunnel down for good: from here a connect that started earlier (still asking the
// backend) no longer brings its tunnel up. Returns the session of the connection that was
// recorded, to be terminated by the caller once the lifecycle mutex is released.
Task<std::optional<json::Uuid>> end_connection_for_good(const Managed& m) {
  std::optional<json::Uuid> session;
  auto life = co_await m.coordination->lifecycle.lock();
  ++*life;
  {
    auto s = co_await m.app_state->read();
    if (s->connection) session = s->connection->session_id;
  }
  bool tore_down = false;
  {
    auto t = co_await m.tunnel->write();
    if (t->connected()) {
      auto taken_down = co_await t->disconnect();
      auto down = page_result(std::move(taken_down));
      if (!down && t->connected()) co_return std::unexpected(std::move(down.error()));
      // Down with its loop still holding the device: the next connect waits for that loop.
      if (!down) CLOG_WARN("commands", "Tunnel down, its packet loop still ending", {"error", down.error().message()});
      tore_down = true;
    }
  }
  if (tore_down) {
    auto s = co_await m.app_state->write();
    s->record_disconnection();
  }
  co_return session;
}

}  // namespace

Task<void> disconnect_command(const Managed& m) {
  announce(m, ConnectionState::disconnecting());
  std::optional<json::Uuid> session;
  Done down;
  {
    auto life = co_await m.coordination->lifecycle.lock();
    {
      auto s = co_await m.app_state->read();
      if (s->connection) session = s->connection->session_id;
    }
    bool up = false;
    {
      auto t = co_await m.tunnel->write();
      auto taken_down = co_await t->disconnect();
      down = page_result(std::move(taken_down));
      up = t->connected();
    }
    if (!down && (up || down.error().is(AppError::Kind::NotConnected))) {
      // Nothing was taken down. The page must not be left on "disconnecting": tell it what is
      // true now.
      ConnectionState now = ConnectionState::connected();
      if (!up) {
        auto s = co_await m.app_state->read();
        now = s->connection_state;
      }
      announce(m, std::move(now));
      co_return down;
    }
    // The tunnel is down, routes and DNS are back, even when its loop has not let go of the
    // device yet: that is a disconnected system, whose error the reply carries once.
    {
      auto s = co_await m.app_state->write();
      s->record_disconnection();
    }
    announce(m, ConnectionState::disconnected());
  }
  if (session) co_await terminate_session(m, *session, /*warn=*/true);
  co_return down;
}

asio::awaitable<void> disconnect_before_exit(Managed m) {
  auto ended = co_await end_connection_for_good(m);
  if (!ended) {
    CLOG_WARN("commands", "The tunnel did not come down cleanly before exit", {"error", ended.error().message()});
    co_return;
  }
  if (*ended) co_await terminate_session(m, **ended, /*warn=*/true);
}

bool run_exit_steps(const Managed& m, const asio::any_io_executor& executor, std::chrono::milliseconds limit) {
  auto done = asio::co_spawn(executor, disconnect_before_exit(m), asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

Task<void> logout_command(const Managed& m) {
  auto ended = co_await end_connection_for_good(m);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  if (*ended) co_await terminate_session(m, **ended, /*warn=*/false);
  // Also after a crash-guard reset: the tasks of that run end here.
  if (m.adblock) co_await stop_adblock(m);

  // Under the session lock, so a refresh still waiting for the backend either stored its pair
  // before (and it is deleted here) or finds the session over and stores nothing.
  auto session = co_await m.coordination->session.lock();
  auto forget = [kc = m.keychain] { return delete_stored_tokens(kc); };
  Done gone = co_await runtime::run_blocking(std::move(forget));
  if (!gone) co_return gone;
  ++*session;
  {
    auto s = co_await m.app_state->write();
    s->clear_for_sign_out();
  }
  co_return Done{};
}

}  // namespace corvane::commands
