// The backend session of a connection: kept alive by the heartbeat while the connection is the
// recorded one, ended by the tear-downs.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "commands/connection.hpp"
#include "commands/connection_commands_steps.hpp"
#include "commands/session.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "supabase/client.hpp"

namespace corvane::commands {

namespace {

using errors::AppError;

struct HeartbeatCount {
  explicit HeartbeatCount(std::shared_ptr<Coordination> c) : co(std::move(c)) { co->heartbeats_running.fetch_add(1); }
  ~HeartbeatCount() { co->heartbeats_running.fetch_sub(1); }
  std::shared_ptr<Coordination> co;
};

}  // namespace

asio::awaitable<void> terminate_session(const Managed& m, json::Uuid session, bool warn) {
  auto load = [kc = m.keychain] { return load_tokens(kc); };
  TokensResult tokens = co_await runtime::run_blocking(std::move(load));
  if (!tokens || !*tokens) co_return;
  auto r = co_await m.supabase->terminate_session((*tokens)->access_token, session);
  if (!r && warn)
    CLOG_WARN("commands", "Failed to terminate session in DB (will be cleaned up later)",
              {"error", AppError::from(r.error()).message()});
}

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
  const auto timer = m.coordination->clock->make_timer(ex);
  while (true) {
    timer->expires_after(m.coordination->heartbeat_interval);
    const boost::system::error_code waited = co_await timer->wait();
    if (waited) throw boost::system::system_error(waited);
    bool ours = false;
    {
      auto s = co_await m.app_state->read();
      ours = s->connection_state == state::ConnectionState::connected() && s->connection &&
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

}  // namespace corvane::commands
