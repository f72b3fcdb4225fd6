/*
 * Undoes the ad blocker's system changes when something fails. A process-wide registry holds weak
 * references to guards. The panic hook is installed once and walks that registry on every task
 * failure. The watchdog coroutine polls the proxy task's handle on a timer. trip() is the gate
 * both share: only the caller that flips armed to false posts or runs the undo, and arm() must be
 * called again before another reset can happen. At start-up, cleanup_stale_proxy probes the
 * proxy's address and clears what an earlier run left behind.
 */
#include "adblock/crash_guard.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <vector>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace corvane::adblock {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* LOG = "adblock::crash_guard";

// Guards are held weakly, so registering never keeps a guard alive; `installed` lets the hook be
// set once however many guards register.
struct Registry {
  std::mutex m;
  std::vector<std::weak_ptr<CrashGuard>> guards;
  std::once_flag installed;
};

Registry& registry() {
  // Never destroyed: a task may fail while static destructors run at exit.
  static auto* r = new Registry();
  return *r;
}

// The registry lock is held only to prune expired entries and collect live guards; tripping,
// logging and posting the undo happen after it is released. The message to stderr is written even
// when no guard is registered.
void on_panic(std::string_view task, std::string_view what) {
  std::vector<std::shared_ptr<CrashGuard>> live;
  {
    auto& r = registry();
    std::lock_guard lk(r.m);
    std::erase_if(r.guards, [](const auto& w) { return w.expired(); });
    for (const auto& w : r.guards)
      if (auto g = w.lock()) live.push_back(std::move(g));
  }
  for (auto& guard : live) {
    // Once per failure: only the failure that finds the guard armed resets it.
    if (!guard->trip()) continue;
    CLOG_ERROR(LOG, "Adblock system panic detected — performing emergency cleanup", {"task", std::string(task)});
    asio::post(runtime::blocking_pool(), [guard] { guard->undo(); });
  }
  std::fprintf(stderr, "task '%.*s' failed: %.*s\n", static_cast<int>(task.size()), task.data(),
               static_cast<int>(what.size()), what.data());
}

}  // namespace

CrashGuard::CrashGuard(std::shared_ptr<platform::AdblockSystem> system, std::string host, int port,
                       std::function<void(bool)> on_change)
    : system_(std::move(system)), host_(std::move(host)), port_(port), on_change_(std::move(on_change)) {}

// The host and port are written under m_ because undo() reads them from the blocking pool.
// tripped_ is cleared before armed_ is set: the other way round, a trip landing in between would
// have its tripped flag wiped.
void CrashGuard::arm(const std::string& host, int port) {
  {
    std::lock_guard lk(m_);
    host_ = host;
    port_ = port;
  }
  tripped_.store(false, std::memory_order_release);
  armed_.store(true, std::memory_order_release);
  if (on_change_) on_change_(true);
}

// With `restored` false, on_change stays silent, so its listener still treats the system as
// switched on.
void CrashGuard::disarm(bool restored) {
  armed_.store(false, std::memory_order_release);
  // The guardian keeps watching what could not be put back.
  if (restored && on_change_) on_change_(false);
}

bool CrashGuard::trip() {
  // The exchange makes the armed-to-false step atomic, so when the hook and the watchdog race,
  // exactly one of them gets true.
  if (!armed_.exchange(false, std::memory_order_acq_rel)) return false;
  tripped_.store(true, std::memory_order_release);
  return true;
}

void CrashGuard::undo() {
  std::string host;
  int port;
  {
    std::lock_guard lk(m_);
    host = host_;
    port = port_;
  }
  const auto started = std::chrono::steady_clock::now();
  auto done = system_->reset(host, port);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  CLOG_INFO(LOG, "Emergency: system proxy and QUIC block reset",
            {"proxy_restored", done.proxy_restored}, {"quic_removed", done.quic_removed}, {"ms", ms.count()});
  if (on_change_) on_change_(false);
}

void install_panic_hook(const std::shared_ptr<CrashGuard>& guard) {
  auto& r = registry();
  {
    std::lock_guard lk(r.m);
    bool known = false;
    // Expired entries lock to null and never equal `guard`, so a guard registered twice is stored
    // once.
    for (const auto& w : r.guards) known = known || w.lock() == guard;
    if (!known) r.guards.push_back(guard);
  }
  std::call_once(r.installed, [] {
    runtime::set_panic_hook(&on_panic);
    CLOG_INFO(LOG, "Adblock crash recovery panic hook installed");
  });
}

// Uses a private io_context run on the calling thread. A connect result cancels the timer; the
// timer expiring closes the socket, which ends the connect with an error. With a 1 s timeout and
// nothing answering, this returns false after about 1 s.
bool something_listens(const tcp::endpoint& addr, std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::steady_timer timer(io);
  bool connected = false;
  socket.async_connect(addr, [&](const boost::system::error_code& ec) {
    connected = !ec;
    timer.cancel();
  });
  timer.expires_after(timeout);
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) socket.close();
  });
  io.run();
  return connected;
}

void cleanup_stale_proxy(platform::AdblockSystem& system, const tcp::endpoint& addr,
                         std::chrono::milliseconds connect_timeout) {
  // Settings that point at a proxy which answers are left alone: they lead somewhere that
  // works. A QUIC block, though, is only ever made by this program, one instance of which runs
  // at a time, so one found now is a crashed run's whatever listens on the port.
  platform::AdblockReset done;
  // When something answers, only the QUIC block is removed; otherwise the full reset runs for that
  // address.
  if (something_listens(addr, connect_timeout))
    done.quic_removed = system.remove_stale_quic_block();
  else
    done = system.reset(addr.address().to_string(), addr.port());
  if (done.proxy_restored)
    CLOG_WARN(LOG, "Detected stale system proxy from previous crash — resetting", {"service", "desktop proxy settings"});
  if (done.quic_removed) CLOG_WARN(LOG, "Found stale QUIC block from previous crash — removing");
}

asio::awaitable<void> run_watchdog(std::shared_ptr<CrashGuard> guard, std::shared_ptr<ProxySlot> slot,
                                   std::chrono::milliseconds interval, std::shared_ptr<const runtime::Clock> clock) {
  if (!clock) clock = runtime::system_clock();
  const auto timer = clock->make_timer(co_await asio::this_coro::executor);
  std::uint32_t failures = 0;
  while (true) {
    timer->expires_after(interval);
    // Only an abort ends the wait early: the end asked for.
    const boost::system::error_code waited = co_await timer->wait();
    // A non-zero code means the wait was aborted, which ends the watchdog.
    if (waited) co_return;
    if (guard->tripped()) {
      CLOG_ERROR(LOG, "Watchdog: panic flag set, performing cleanup and exiting");
      co_return;
    }
    std::shared_ptr<TaskHandle> handle;
    {
      std::lock_guard lk(slot->m);
      handle = slot->handle;
    }
    // No handle yet means nothing is started, so polling goes on; a task still running resets the
    // failure count.
    if (!handle) continue;
    if (!handle->finished()) {
      if (failures > 0) CLOG_INFO(LOG, "Watchdog: proxy task recovered");
      failures = 0;
      continue;
    }
    ++failures;
    CLOG_ERROR(LOG, "Watchdog: proxy task has exited unexpectedly", {"consecutive_failures", failures});
    // When trip() is false, another path already reset the system, but the watchdog still stops.
    // The undo goes through run_blocking because reset() blocks.
    if (guard->trip()) {
      CLOG_WARN(LOG, "Watchdog: disabling system proxy due to proxy task failure");
      auto undo = [&guard] { guard->undo(); };
      co_await runtime::run_blocking(std::move(undo));
    }
    // With the system reset the service counts as off; the next start brings a new watchdog.
    CLOG_INFO(LOG, "Watchdog: stopping, the ad blocker is off until it is started again");
    co_return;
  }
}

}  // namespace corvane::adblock
