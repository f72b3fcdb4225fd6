// What the packet loop runs as coroutines on its strand beside its threads: the engine's
// timers, the shutdown watch, and the single datagram they (and the first handshake) send.
#include "runtime/runtime.hpp"
#include "tunnel/loop_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace corvane::tunnel::detail {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> sleep_for(Loop& L, std::chrono::milliseconds d) {
  asio::steady_timer t(L.strand, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::optional<Error>> send_one(Loop& L, std::span<const std::uint8_t> d) {
  if (L.udp_fd >= 0) {
    for (;;) {
      const int e = send_datagram(L.udp_fd, d);
      if (e == 0) co_return std::nullopt;
      if (e != EAGAIN) co_return errno_error(e);
      // The descriptor is the threads' (not watched by the runtime): a full socket buffer
      // drains within moments.
      if (L.stopping) co_return stopping_error();
      co_await sleep_for(L, 1ms);
    }
  }
  auto r = co_await L.transport->send(d);
  if (!r) co_return r.error();
  co_return std::nullopt;
}

// The engine's timers every 250 ms, the first at once; a tick missed while busy comes at once.
asio::awaitable<void> timers(std::shared_ptr<Loop> self) {
  Loop& L = *self;
  auto next = std::chrono::steady_clock::now();
  while (!L.stopping) {
    auto r = L.engine->update_timers(L.tick_out);
    if (r.kind == wireguard::TunnResult::Kind::WriteToNetwork) {
      if (auto err = co_await send_one(L, r.packet)) {
        log_throttled(L.t_timer_send, log::Level::warn, "Timer UDP send error: " + err->message());
      }
    } else if (r.kind == wireguard::TunnResult::Kind::Error) {
      log_throttled(L.t_timer, log::Level::warn, "Timer error: " + wireguard::describe(r));
    }
    next += kTick;
    const auto now = std::chrono::steady_clock::now();
    if (next + 10 * kTick < now) next = now;  // after a long stall, no burst of catch-up ticks
    L.tick.expires_at(next);
    auto [ec] = co_await L.tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

asio::awaitable<void> watch_shutdown(std::shared_ptr<Loop> self) {
  Loop& L = *self;
  for (;;) {
    const auto seen = L.shutdown.version();
    if (L.shutdown.get()) break;
    auto [ec] = co_await L.shutdown.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  CLOG_INFO(kTarget, "Tunnel shutdown signal received");
  L.stopping = true;
  wake_threads(L);
  L.transport->cancel();
  L.tick.cancel();
}

}  // namespace corvane::tunnel::detail
