// The ad blocker's start: lists, engine, proxy, desktop proxy and QUIC block, in that order,
// each undone if a later one fails.
#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "adblock/engine_thread.hpp"
#include "adblock/proxy.hpp"
#include "adblock/service.hpp"
#include "adblock/service_steps.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace corvane::adblock {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::abort_and_wait;
using detail::LOG;

namespace {

std::string endpoint_text(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

// The proxy task. Whatever ends it before it listens is reported through `started`, so start
// never waits for a proxy that is gone.
asio::awaitable<void> proxy_task(AdblockProxy proxy, runtime::Watch<ProxyStartState> started) {
  try {
    co_await run_proxy_task(std::move(proxy), started);
  } catch (...) {
    if (!started.get())
      started.send(
          ProxyStartState(std::unexpected(Error(Error::Code::other, "MITM proxy error: the proxy task failed"))));
    throw;
  }
  if (!started.get())
    started.send(ProxyStartState(std::unexpected(Error(Error::Code::other, "MITM proxy error: the proxy ended"))));
}

}  // namespace

asio::awaitable<Result<void>> AdblockService::start() {
  State& s = *s_;
  if (s.running && !s.guard->tripped()) {
    CLOG_WARN(LOG, "Adblock service already running");
    co_return Result<void>{};
  }
  if (s.running) {
    // The crash guard reset the machine's settings after a failure: the service is off, and
    // this start begins afresh (the old tasks go first).
    co_await end_tasks();
    s.running = false;
    s.quic_active = false;
  }
  CLOG_INFO(LOG, "Starting adblock service...");
  install_panic_hook(s.guard);

  FilterListManager* manager = s.filter_manager.get();
  auto ensure = [manager] { return manager->ensure_embedded_list(); };
  auto ensured = co_await runtime::run_blocking(std::move(ensure));
  if (!ensured)
    co_return std::unexpected(std::move(ensured.error()).wrap("Failed to ensure embedded filter list"));

  auto has_lists = [manager] { return manager->has_lists_on_disk(); };
  if (!co_await runtime::run_blocking(std::move(has_lists))) {
    CLOG_INFO(LOG, "No filter lists on disk, starting initial download...");
    auto download = [manager] { return manager->download_all(); };
    auto got = co_await runtime::run_blocking(std::move(download));
    if (got)
      CLOG_INFO(LOG, "Initial filter list download complete", {"count", *got});
    else
      CLOG_WARN(LOG, "Initial filter list download failed, using embedded list", {"error", got.error().describe()});
  }

  // The DNS-over-HTTPS rules are on disk before the load, so they apply from this start on.
  AdblockEngine* engine = s.engine.get();
  auto load = [engine] {
    engine->load_builtin_doh_rules();
    return on_engine_thread([engine] { return engine->load_from_disk(); });
  };
  auto loaded = co_await runtime::run_blocking(std::move(load));
  if (loaded)
    CLOG_INFO(LOG, "Filter lists loaded into engine", {"rules", *loaded});
  else
    CLOG_WARN(LOG, "Failed to load filter lists, engine will block nothing", {"error", loaded.error().describe()});

  // The proxy must listen before anything points browsers at the address: a port held by
  // another program fails the start here.
  AdblockProxy proxy{s.cert->cert_path, CertManager::key_path_for(s.cert->cert_path), s.options.proxy_addr,
                     s.engine, s.stats, s.options.upstream_trust, s.options.resolve};
  proxy.allowed_uids = s.options.proxy_users;
  proxy.allow_loopback_upstream = s.options.allow_loopback_upstream;
  proxy.clock = s.options.clock;
  runtime::Watch<ProxyStartState> started;
  auto handle = TaskHandle::spawn(executor(), proxy_task(std::move(proxy), started), "adblock.proxy");
  ProxyStartState state = co_await started.wait_until([](const ProxyStartState& st) { return st.has_value(); });
  if (!*state) {
    co_await handle->wait();
    co_return std::unexpected(state->error());
  }
  const tcp::endpoint listening = **state;
  {
    std::lock_guard lk(s.proxy_slot->m);
    s.proxy_slot->handle = handle;
  }

  platform::AdblockSystem* system = s.options.system.get();
  const std::string host = listening.address().to_string();
  const int port = listening.port();
  auto enable = [system, &host, port] { return system->enable_proxy(host, port); };
  auto enabled = co_await runtime::run_blocking(std::move(enable));
  if (!enabled) {
    {
      std::lock_guard lk(s.proxy_slot->m);
      s.proxy_slot->handle.reset();
    }
    co_await abort_and_wait(handle);
    co_return std::unexpected(enabled.error().wrap("Failed to enable system proxy"));
  }
  s.guard->arm(host, port);

  auto quic = [system] { return system->enable_quic_block(); };
  auto blocked = co_await runtime::run_blocking(std::move(quic));
  if (blocked)
    s.quic_active = true;
  else
    CLOG_WARN(LOG, "Failed to enable QUIC blocker (HTTP3 traffic may bypass proxy)", {"error", blocked.error()});

  s.update_handle = TaskHandle::spawn(
      executor(), run_filter_refresh(s.filter_manager, s.engine), "adblock.refresh");
  s.watchdog_handle =
      TaskHandle::spawn(executor(), run_watchdog(s.guard, s.proxy_slot, s.options.watchdog_interval, s.options.clock),
                        "adblock.watchdog");
  s.running = true;
  CLOG_INFO(LOG, "Adblock service started", {"proxy", endpoint_text(listening)});
  co_return Result<void>{};
}

}  // namespace corvane::adblock
