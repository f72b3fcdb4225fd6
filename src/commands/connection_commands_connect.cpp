// connect: the backend's tunnel configuration for this device's key, then the tunnel brought up
// under the lifecycle mutex (connection_commands_bring_up.cpp), then the session heartbeat.
#include <boost/asio/this_coro.hpp>

#include "commands/connection.hpp"
#include "commands/connection_commands_steps.hpp"
#include "commands/session.hpp"
#include "log/log.hpp"
#include "preferences/preferences.hpp"
#include "runtime/runtime.hpp"
#include "supabase/client.hpp"

namespace corvane::commands {

namespace {

using errors::AppError;
using state::ConnectionInfo;
using state::ConnectionState;
using Done = std::expected<void, AppError>;

std::expected<WgKeyPair, AppError> keypair_of(std::shared_ptr<keychain::Keychain> kc) {
  return get_or_create_wg_keypair(*kc);
}

Task<ConnectionInfo> fail_connect(const Managed& m, AppError error) {
  {
    auto life = co_await m.coordination->lifecycle.lock();
    co_await settle_failed_connect(m, error);
  }
  co_return std::unexpected(std::move(error));
}

// Announces "connecting" and marks AppState; returns how many sign-outs had happened, so that
// the bring-up can tell whether one came in between.
asio::awaitable<std::uint64_t> begin_connecting(const Managed& m) {
  announce(m, ConnectionState::connecting());
  auto life = co_await m.coordination->lifecycle.lock();
  const std::uint64_t sign_outs = *life;
  auto s = co_await m.app_state->write();
  s->mark_connecting();
  co_return sign_outs;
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

}  // namespace

// g++ 12 pairs Boost.Asio's coroutine-frame allocation with its sized delete wrongly once both
// are inlined here (a false -Wmismatched-new-delete, GCC bug 109224); the pairing is sound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<ConnectionInfo> connect_command(const Managed& m, std::optional<json::Uuid> entry, std::optional<json::Uuid> exit) {
  const bool already_up = co_await tunnel_up(m);
  if (already_up) co_return std::unexpected(AppError::already_connected());
  const std::uint64_t sign_outs = co_await begin_connecting(m);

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

  ConnectionInfo info = connection_info(*config, *reply, bonding.has_value());
  Done up = co_await bring_up(m, *keys, *config, bonding, info, sign_outs);
  if (!up) {
    co_await end_unused_session(m, info.session_id, *sent_token);
    co_return std::unexpected(std::move(up.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, heartbeat_loop(m, info.session_id), "session heartbeat");
  co_return info;
}
#pragma GCC diagnostic pop

}  // namespace corvane::commands
