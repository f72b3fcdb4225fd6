// connect, disconnect, get_connection_status and logout, with the session heartbeat.
//
// The tunnel manager, AppState and the page's last connection event must agree whatever the
// order in which these commands overlap. Each bring-up and tear-down therefore runs under the
// coordination's lifecycle mutex from the tunnel manager's call until AppState and the event
// are settled. The mutex is never held across a backend request: sessions are terminated after
// it is released, from the session id read under it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "adblock/service.hpp"
#include "commands/connection.hpp"
#include "commands/events.hpp"
#include "commands/register.hpp"
#include "commands/session.hpp"
#include "log/log.hpp"
#include "preferences/preferences.hpp"
#include "runtime/runtime.hpp"
#include "supabase/client.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace corvane::commands {

namespace {

using errors::AppError;
using state::ConnectionInfo;
using state::ConnectionState;
using TokensResult = std::expected<std::optional<keychain::AuthTokens>, AppError>;
using Done = std::expected<void, AppError>;

void announce(const Managed& m, ConnectionState s) {
  if (m.app_handle) emit_connection_state(*m.app_handle, std::move(s));
}

TokensResult load_tokens(std::shared_ptr<keychain::Keychain> kc) { return errors::to_app(kc->load_auth_tokens()); }

std::expected<WgKeyPair, AppError> keypair_of(std::shared_ptr<keychain::Keychain> kc) {
  return get_or_create_wg_keypair(*kc);
}

Done delete_token(std::shared_ptr<keychain::Keychain> kc, std::string_view account) {
  return errors::to_app(kc->remove(account));
}

// The tunnel's outcome as the page words it.
Done page_result(Result<void> r) {
  if (r) return {};
  return std::unexpected(AppError::from(r.error()));
}

asio::awaitable<bool> tunnel_up(const Managed& m) {
  auto t = co_await m.tunnel->read();
  co_return t->connected();
}

// A connect that failed after announcing "connecting": AppState and the page are left with the
// true state, never "connecting". Called with the lifecycle mutex held.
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

Task<ConnectionInfo> fail_connect(const Managed& m, AppError error) {
  {
    auto life = co_await m.coordination->lifecycle.lock();
    co_await settle_failed_connect(m, error);
  }
  co_return std::unexpected(std::move(error));
}

// Ends a backend session with the keychain's access token; quietly when the keychain has no
// pair. Runs with no lock held.
asio::awaitable<void> terminate_session(const Managed& m, json::Uuid session, bool warn) {
  auto load = [kc = m.keychain] { return load_tokens(kc); };
  TokensResult tokens = co_await runtime::run_blocking(std::move(load));
  if (!tokens || !*tokens) co_return;
  auto r = co_await m.supabase->terminate_session((*tokens)->access_token, session);
  if (!r && warn)
    CLOG_WARN("commands", "Failed to terminate session in DB (will be cleaned up later)",
              {"error", AppError::from(r.error()).message()});
}

// `sent` keeps the token of the last request: the session that request opened is ended with it
// should the connect fail, even after a sign-out has deleted the stored pair.
asio::awaitable<supabase::Result<boost::json::value>> config_with(std::shared_ptr<supabase::SupabaseClient> client,
                                                                   std::string public_key,
                                                                   std::optional<json::Uuid> entry,
                                                                   std::optional<json::Uuid> exit,
                                                                   std::optional<std::string> bonding,
                                                                   std::shared_ptr<std::string> sent,
                                                                   std::string token) {
  *sent = token;
  auto r = co_await client->generate_client_config(std::move(token), std::move(public_key), entry, exit,
                                                   std::move(bonding));
  co_return r;
}

// The session a configuration reply opened, when it names one.
std::optional<json::Uuid> session_in(const boost::json::value& reply) {
  const auto* obj = reply.if_object();
  const auto* id = obj ? obj->if_contains("session_id") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  auto parsed = json::Uuid::parse(std::string(id->get_string()));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// A session opened for a connect that then failed carries no tunnel: it is ended at once, so
// failed attempts never use up the account's device limit. Runs with no lock held.
asio::awaitable<void> end_unused_session(const Managed& m, json::Uuid session, std::string token) {
  {
    // A backend that answered two connects with one session: it is the live connection's.
    auto s = co_await m.app_state->read();
    if (s->connection && s->connection->session_id == session) co_return;
  }
  auto r = co_await m.supabase->terminate_session(std::move(token), session);
  if (!r) {
    CLOG_WARN("commands", "Failed to end the session of a failed connect",
              {"error", AppError::from(r.error()).message()});
  }
}

struct HeartbeatCount {
  explicit HeartbeatCount(std::shared_ptr<Coordination> c) : co(std::move(c)) { co->heartbeats_running.fetch_add(1); }
  ~HeartbeatCount() { co->heartbeats_running.fetch_sub(1); }
  std::shared_ptr<Coordination> co;
};

}  // namespace

// Keeps the backend session of one connection alive. It ends at the first check after that
// connection stopped being the recorded one: disconnected, or replaced by a newer connection.
asio::awaitable<void> heartbeat_loop(Managed m, json::Uuid session) {
  HeartbeatCount count(m.coordination);
  std::optional<std::string> token;
  {
    auto s = co_await m.app_state->read();
    token = s->access_token;
  }
  // Sent with no lock held: a slow backend must not stall the commands waiting for AppState.
  if (token) (void)co_await m.supabase->session_heartbeat(*token, session);
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    asio::steady_timer timer(ex, m.coordination->heartbeat_interval);
    co_await timer.async_wait(asio::use_awaitable);
    bool ours = false;
    {
      auto s = co_await m.app_state->read();
      ours = s->connection_state == ConnectionState::connected() && s->connection &&
             s->connection->session_id == session;
      token = s->access_token;
    }
    if (!ours) {
      CLOG_DEBUG("commands", "Heartbeat loop exiting — no longer connected", {"session_id", session.to_string()});
      co_return;
    }
    if (!token) continue;
    auto r = co_await m.supabase->session_heartbeat(*token, session);
    if (!r) CLOG_WARN("commands", "Session heartbeat failed", {"error", AppError::from(r.error()).message()});
  }
}

namespace {

Task<ConnectionInfo> connect(const Managed& m, std::optional<json::Uuid> entry, std::optional<json::Uuid> exit) {
  if (co_await tunnel_up(m)) co_return std::unexpected(AppError::already_connected());
  announce(m, ConnectionState::connecting());
  std::uint64_t sign_outs = 0;
  {
    auto life = co_await m.coordination->lifecycle.lock();
    sign_outs = *life;
    auto s = co_await m.app_state->write();
    s->mark_connecting();
  }

  auto token = co_await get_access_token(m);
  CLOG_DEBUG("commands", "connect: access token read");
  if (!token) {
    auto failed = co_await fail_connect(m, std::move(token.error()));
    co_return failed;
  }

  auto key_job = [kc = m.keychain] { return keypair_of(kc); };
  std::expected<WgKeyPair, AppError> keys = co_await runtime::run_blocking(std::move(key_job));
  CLOG_DEBUG("commands", "connect: key pair read");
  if (!keys) {
    auto failed = co_await fail_connect(m, std::move(keys.error()));
    co_return failed;
  }

  state::AppPreferences prefs = co_await runtime::run_blocking(&preferences::load_preferences_from_disk);
  std::optional<std::string> bonding;
  if (prefs.bonding_mode != "None") bonding = prefs.bonding_mode;

  // The policy, with connect's own events: force-logout comes before the error state.
  auto sent_token = std::make_shared<std::string>();
  const std::optional<json::Uuid> entry_server = entry, exit_server = exit;
  TokenOperation<boost::json::value> op = [client = m.supabase, public_key = keys->public_key_base64, entry_server,
                                           exit_server, bonding, sent_token](std::string token) {
    return config_with(client, public_key, entry_server, exit_server, bonding, sent_token, std::move(token));
  };
  CLOG_DEBUG("commands", "connect: preferences read, asking for the tunnel configuration");
  auto reply = co_await with_session_retry(m, std::move(op));
  CLOG_DEBUG("commands", "connect: tunnel configuration received");
  if (!reply) {
    auto failed = co_await fail_connect(m, std::move(reply.error()));
    co_return failed;
  }

  auto config = read_client_config(*reply);
  if (!config) {
    auto failed = co_await fail_connect(m, std::move(config.error()));
    if (auto opened = session_in(*reply)) co_await end_unused_session(m, *opened, *sent_token);
    co_return failed;
  }

  tunnel::ConnectRequest request;
  request.private_key = keys->private_key;
  request.server_public_key = config->server_public_key;
  request.endpoint = config->endpoint;
  request.assigned_ip = config->assigned_ip;
  request.dns = config->dns;
  request.bonding_mode = bonding;
  request.bonding_token = config->bonding_session_token;
  request.bonding_port = config->bonding_port;
  request.session_id = config->session_id;

  ConnectionInfo info = connection_info(*config, *reply, bonding.has_value());
  Done up;
  {
    auto life = co_await m.coordination->lifecycle.lock();
    if (*life != sign_outs) {
      // The user signed out while this connect was asking the backend.
      up = std::unexpected(AppError::auth("Not logged in"));
    } else {
      auto t = co_await m.tunnel->write();
      auto made = co_await t->connect(std::move(request));
      up = page_result(std::move(made));
    }
    if (up) {
      {
        auto s = co_await m.app_state->write();
        s->record_connection(info);
      }
      announce(m, ConnectionState::connected());
    } else {
      co_await settle_failed_connect(m, up.error());
    }
  }
  if (!up) {
    co_await end_unused_session(m, info.session_id, *sent_token);
    co_return std::unexpected(std::move(up.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, heartbeat_loop(m, info.session_id), "session heartbeat");
  co_return info;
}

Task<void> disconnect(const Managed& m) {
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

Task<state::ConnectionStatus> get_connection_status(const Managed& m) {
  state::ConnectionStatus status;
  {
    auto s = co_await m.app_state->read();
    status.state = s->connection_state;
    status.info = s->connection;
    if (status.state == ConnectionState::connected()) status.stats = co_await tunnel::read_stats(m.tunnel_stats);
  }
  co_return status;
}

}  // namespace

void Managed::set_tunnel(std::shared_ptr<runtime::AsyncRwLock<tunnel::TunnelManager>> manager) {
  tunnel_stats = manager->try_read().value()->stats();
  tunnel = std::move(manager);
}

namespace {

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

namespace {

Task<void> logout(const Managed& m) {
  auto ended = co_await end_connection_for_good(m);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  if (*ended) co_await terminate_session(m, **ended, /*warn=*/false);
  if (m.adblock) {
    auto svc = co_await m.adblock->write();
    // Also after a crash-guard reset: the tasks of that run end here.
    co_await svc->stop();
  }

  auto del_access = [kc = m.keychain] { return delete_token(kc, keychain::ACCESS_TOKEN); };
  Done gone = co_await runtime::run_blocking(std::move(del_access));
  if (!gone) co_return gone;
  auto del_refresh = [kc = m.keychain] { return delete_token(kc, keychain::REFRESH_TOKEN); };
  gone = co_await runtime::run_blocking(std::move(del_refresh));
  if (!gone) co_return gone;
  {
    auto s = co_await m.app_state->write();
    s->clear_for_sign_out();
  }
  co_return Done{};
}

}  // namespace

void register_connection_commands(Dispatcher& d) {
  d.add<std::optional<json::Uuid>, std::optional<json::Uuid>>("connect", {"entryServerId", "exitServerId"}, &connect);
  d.add<>("disconnect", {}, &disconnect);
  d.add<>("get_connection_status", {}, &get_connection_status);
  d.add<>("logout", {}, &logout);
}

}  // namespace corvane::commands
