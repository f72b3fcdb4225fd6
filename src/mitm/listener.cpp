// The listener: accepting (with the owner and connection-count checks), each connection's
// watchdog, and serving until stopped. Binding, the TLS contexts and the event loops are
// server_setup.cpp's.
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "log/log.hpp"
#include "mitm/peer_credentials.hpp"
#include "mitm/server.hpp"
#include "mitm/session.hpp"

namespace corvane::mitm {

// ---------------------------------------------------------------------------------------------
// Accepting

namespace {

// Every deadline is at least `tick` after it was set, and the watchdog wakes at least every
// `tick`: it is awake again before any deadline set while it slept can pass, and then sleeps
// exactly until it.
asio::awaitable<void> watchdog(std::shared_ptr<Session> s, Clock::duration tick) {
  const runtime::Clock& clock = *s->server->options.clock;
  while (!s->closed) {
    const auto now = clock.steady_now();
    if (now >= s->deadline) {
      s->close_all();
      break;
    }
    s->timer->expires_at(std::min(s->deadline, now + tick));
    const error_code ec = co_await s->timer->wait();
    (void)ec;  // a cancel comes with the close, which the loop sees
  }
}

Clock::duration shortest_timeout(const ProxyOptions& o) {
  return std::max<Clock::duration>(std::min({o.header_timeout, o.keep_alive_timeout, o.tunnel_idle_timeout,
                                             o.connect_timeout, o.upstream_idle_timeout}),
                                   std::chrono::milliseconds(1));
}

// Logs a refused connection, at most once a second; the ones left out meanwhile are counted
// in the next line.
void log_refusal(Impl& server, std::string_view what, std::string_view detail) {
  const auto now = Clock::now();
  if (now - server.refusal_logged < std::chrono::seconds(1)) {
    ++server.refusals_unlogged;
    return;
  }
  CLOG_WARN(LOG, what, {"detail", detail}, {"refused_since_last_line", server.refusals_unlogged});
  server.refusal_logged = now;
  server.refusals_unlogged = 0;
}

// The local account behind a new connection, when it is one the proxy serves.
Result<uid_t> allowed_owner(const Impl& server, const tcp::socket& client) {
  error_code ec;
  const tcp::endpoint peer = client.remote_endpoint(ec);
  if (ec) return std::unexpected(Error(Error::Code::network, ec.message()));
  const tcp::endpoint local = client.local_endpoint(ec);
  if (ec) return std::unexpected(Error(Error::Code::network, ec.message()));
  auto uid = local_peer_uid(peer, local);
  if (!uid) return std::unexpected(std::move(uid.error()));
  const auto& allowed = server.options.allowed_uids;
  if (*uid == 0 || *uid == ::geteuid() || std::find(allowed.begin(), allowed.end(), *uid) != allowed.end()) return *uid;
  return std::unexpected(Error(Error::Code::auth, "uid " + std::to_string(*uid) + " is not served").mark_refused());
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> server) {
  for (;;) {
    Loop& loop = *server->loops[server->next_loop++ % server->loops.size()];
    auto session = std::make_shared<Session>(server, loop);
    const auto strand = session->strand;
    auto [ec] = co_await server->acceptor.async_accept(session->client, tuple_awaitable);
    if (server->stopping || ec == asio::error::operation_aborted || !server->acceptor.is_open()) {
      session->closed = true;
      break;
    }
    if (ec) {
      CLOG_ERROR(LOG, "Failed to accept connection", {"error", ec.message()});
      session->closed = true;
      session.reset();
      // Out of descriptors: give the open connections a moment to end.
      asio::steady_timer pause(server->accept_strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    const auto owner = allowed_owner(*server, session->client);
    if (!owner) {
      // An owner that cannot be told (the client closed before its accept, say) is refused too.
      log_refusal(*server,
                  owner.error().refused() ? "Refused a connection of another local account"
                                          : "Refused a connection whose local account is unknown",
                  owner.error().describe());
      session->close_all();
      continue;
    }
    std::size_t live, mine;
    {
      std::lock_guard lk(server->live_mutex);
      // stop() sets the flag before it collects the sessions under this lock: a session is
      // either seen by it or never started.
      if (server->stopping) {
        session->close_all();
        break;
      }
      ++server->live;
      server->sessions.emplace(session.get(), session);
      session->counted = true;
      session->owner = *owner;
      mine = ++server->per_uid[*owner];
      live = server->sessions.size();
    }
    if (live > server->options.max_connections || mine > server->options.max_connections_per_uid) {
      log_refusal(*server, "Too many connections, refusing one",
                  fmt::format("open {}, of this account {}", live - 1, mine - 1));
      session->close_all();
      continue;
    }
    error_code opt_ec;
    session->client.set_option(tcp::no_delay(true), opt_ec);
    session->client.non_blocking(true, opt_ec);
    session->handler = server->options.handler->clone();
    session->handler->on_connection(strand);
    session->arm(server->options.header_timeout);
    asio::co_spawn(strand, watchdog(session, shortest_timeout(server->options)), asio::detached);
    asio::co_spawn(strand, run_session(session), asio::detached);
  }
  server->task_ended();
}

}  // namespace

asio::awaitable<void> ProxyServer::serve() {
  auto impl = impl_;
  impl->task_started();
  impl->start_loops();
  asio::co_spawn(impl->accept_strand, accept_loop(impl), asio::detached);
  // Until stop() ends the accept loop or this task is cancelled.
  for (;;) {
    const auto seen = impl->live_watch.version();
    if (impl->stopping) break;
    // An abort that came while this task was being woken (a connection had just ended) is not
    // seen by a wait: the next await would throw it, and this task would leave with its
    // connections open on loops that nobody ends. It is read here, in the same turn as the wait.
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) break;
    auto [ec] = co_await impl->live_watch.async_wait_changed(seen, tuple_awaitable);
    if (ec) break;
  }
  impl->stop();
  co_await asio::this_coro::reset_cancellation_state();
  for (;;) {
    const auto seen = impl->live_watch.version();
    if (impl->live_watch.get() == 0) break;
    co_await impl->live_watch.async_wait_changed(seen, tuple_awaitable);
  }
  // Nothing runs on the loops now: their threads end at once.
  impl->end_loops();
}

}  // namespace corvane::mitm
