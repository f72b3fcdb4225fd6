#include "adblock/service.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <optional>

#include "adblock/engine_thread.hpp"
#include "adblock/service_steps.hpp"
#include "adblock/text.hpp"
#include "log/log.hpp"
#include "platform/heap.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "text/utf8.hpp"

namespace corvane::adblock {

platform::RestorePlan guardian_plan(const AdblockServiceOptions& o, const runtime::RunAs& desktop_user,
                                    const std::filesystem::path& dir) {
  platform::RestorePlan plan;
  plan.proxy_host = o.proxy_addr.address().to_string();
  plan.proxy_port = o.proxy_addr.port();
  plan.desktop_user = desktop_user;
  plan.state_dir = dir / "adblock";
  return plan;
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::abort_and_wait;
using detail::LOG;

namespace {

// The trust steps again for a root that replaced one near its end: the old root leaves every
// store, and the new one goes where the old one was trusted (nowhere, if the user never
// installed it).
void renew_trust(platform::TrustStore& trust, const std::filesystem::path& cert) {
  auto removed = trust.remove_root_ca();
  if (!removed) {
    CLOG_ERROR(LOG, "Failed to remove the replaced Root CA from the trust stores", {"error", removed.error()});
    return;
  }
  if (!*removed) return;
  if (auto installed = trust.install_root_ca(cert); installed)
    CLOG_INFO(LOG, "The new Root CA took the old one's place", {"result", *installed});
  else
    CLOG_ERROR(LOG, "Failed to install the new Root CA", {"error", installed.error()});
}

}  // namespace

asio::awaitable<void> detail::abort_and_wait(std::shared_ptr<TaskHandle> handle) {
  if (!handle) co_return;
  handle->abort();
  co_await handle->wait();
}

Result<AdblockService> AdblockService::create(const std::filesystem::path& data_dir, AdblockServiceOptions options) {
  // The ad blocker's engine is by far the largest thing the process allocates.
  platform::hold_heap_thresholds();
  auto cert = CertManager::load_or_generate(data_dir, options.clock);
  if (!cert) return std::unexpected(std::move(cert.error()).wrap("Failed to initialize certificate manager"));
  if (cert->renewed && options.trust) renew_trust(*options.trust, cert->cert_path);
  auto s = std::make_unique<State>();
  s->data_dir = data_dir;
  s->cert = std::make_shared<CertManager>(std::move(*cert));
  s->filter_manager = std::make_shared<FilterListManager>(data_dir, options.fetcher);
  s->engine = std::make_shared<AdblockEngine>(s->filter_manager->lists_dir(), s->filter_manager->engine_cache_file());
  s->engine->set_skipped_files(s->filter_manager->files_above(s->filter_manager->level()));
  // The cache is written behind the load on the engine thread: an enable answers once the rules
  // are in use, and the next job there (a stop's unload, a reload) waits for the write.
  s->engine->defer_cache_writes([](std::function<void()> write) { EngineThread::get().post(std::move(write)); });
  s->stats = std::make_shared<AdblockStats>();
  s->whitelist = std::make_unique<Whitelist>(data_dir / "adblock", *s->engine);
  // The rules file follows whitelist.json in the form this version writes.
  s->whitelist->regenerate_rules();
  s->guard = std::make_shared<CrashGuard>(options.system, options.proxy_addr.address().to_string(),
                                          options.proxy_addr.port(), options.on_system_change);
  s->options = std::move(options);
  // Settings an earlier process left pointing at a dead proxy go back to the user's.
  cleanup_stale_proxy(*s->options.system, s->options.proxy_addr, s->options.startup_connect_timeout);
  return AdblockService(std::move(s));
}

asio::any_io_executor AdblockService::executor() const {
  if (s_->options.executor) return s_->options.executor;
  return runtime::Runtime::global().executor();
}

bool AdblockService::running() const { return s_->running && !s_->guard->tripped(); }

std::string AdblockService::ca_cert_path() const { return text::lossy_utf8(s_->cert->cert_path.string()); }

AdblockStatus AdblockService::status() const {
  AdblockStatus st;
  st.enabled = running();
  st.ca_cert_path = ca_cert_path();
  st.ca_installed = s_->options.trust && s_->options.trust->root_ca_installed(s_->cert->cert_path);
  return st;
}

asio::awaitable<void> AdblockService::stop() {
  State& s = *s_;
  if (!s.running) co_return;
  CLOG_INFO(LOG, "Stopping adblock service...");
  platform::AdblockSystem* system = s.options.system.get();
  // After a reset of the crash guard the settings are already back; nothing of ours is left.
  bool restored = true;
  if (s.guard->armed()) {
    auto disable = [system] { return system->disable_proxy(); };
    auto off = co_await runtime::run_blocking(std::move(disable));
    if (!off) {
      restored = false;
      CLOG_ERROR(LOG, "Failed to disable system proxy", {"error", off.error()});
    }
    if (s.quic_active) {
      auto unblock = [system] { return system->disable_quic_block(); };
      auto gone = co_await runtime::run_blocking(std::move(unblock));
      if (!gone) {
        restored = false;
        CLOG_ERROR(LOG, "Failed to disable QUIC blocker", {"error", gone.error()});
      }
    }
    s.guard->disarm(restored);
  }
  s.quic_active = false;
  co_await end_tasks();
  // Nothing checks requests while the blocker is off; the next start loads the lists anew, so
  // holding the rules meanwhile would only keep their memory (tens of megabytes) from the system.
  AdblockEngine* engine = s.engine.get();
  auto unload = [engine] { on_engine_thread([engine] { engine->unload(); }); };
  co_await runtime::run_blocking(std::move(unload));
  s.running = false;
  CLOG_INFO(LOG, "Adblock service stopped");
}

asio::awaitable<void> AdblockService::end_tasks() {
  State& s = *s_;
  std::shared_ptr<TaskHandle> proxy;
  auto watchdog = std::exchange(s.watchdog_handle, nullptr);
  if (watchdog) watchdog->abort();
  {
    std::lock_guard lk(s.proxy_slot->m);
    proxy = std::exchange(s.proxy_slot->handle, nullptr);
  }
  auto refresh = std::exchange(s.update_handle, nullptr);
  if (refresh) refresh->abort();
  co_await abort_and_wait(proxy);
}

Result<std::size_t> AdblockService::update_filter_lists() const {
  auto lists = s_->filter_manager->download_all();
  if (!lists) return std::unexpected(lists.error());
  auto rules = on_engine_thread([this] { return s_->engine->load_from_disk(); });
  if (!rules) return std::unexpected(rules.error());
  CLOG_INFO(LOG, "Manual filter list update complete", {"lists", *lists}, {"rules", *rules});
  return *rules;
}

Result<void> AdblockService::set_filter_level(std::string_view level) {
  auto parsed = parse_filter_level(level);
  if (!parsed)
    return std::unexpected(Error(Error::Code::invalid_input, fmt::format("Invalid filter level: {}", level)));
  if (*parsed == s_->filter_manager->level()) return {};
  s_->filter_manager->set_level(*parsed);
  s_->engine->set_skipped_files(s_->filter_manager->files_above(*parsed));
  CLOG_INFO(LOG, "Filter level changed", {"level", filter_level_name(*parsed)});
  if (auto rules = on_engine_thread([this] { return s_->engine->load_from_disk(); }); rules)
    CLOG_INFO(LOG, "Engine reloaded for the filter level", {"rules", *rules});
  else
    CLOG_WARN(LOG, "Failed to reload engine for the filter level", {"error", rules.error().describe()});
  return {};
}

Result<void> AdblockService::add_to_whitelist(std::string_view domain) const {
  return on_engine_thread([this, domain] { return s_->whitelist->add(domain); });
}

Result<void> AdblockService::remove_from_whitelist(std::string_view domain) const {
  return on_engine_thread([this, domain] { return s_->whitelist->remove(domain); });
}

FilterLevel AdblockService::filter_level() const { return s_->filter_manager->level(); }

void AdblockService::set_debug_logging(bool enabled) const {
  s_->stats->set_debug_logging(enabled);
  CLOG_INFO(LOG, "Adblock debug logging toggled", {"enabled", enabled});
}

Result<std::string> AdblockService::install_root_ca() const {
  if (!s_->options.trust)
    return std::unexpected(Error(Error::Code::unsupported, "No certificate store to install into"));
  auto installed = s_->options.trust->install_root_ca(s_->cert->cert_path);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return std::move(*installed);
}

}  // namespace corvane::adblock
