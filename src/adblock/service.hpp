#pragma once
// AdblockService: the one object that owns the ad blocker. Start-up creates it in the data
// folder and shares it with the commands behind an asynchronous read-write lock; it is never
// destroyed while the process runs.
//
// start: the lists on disk (the built-in one at least; a first download when none was
// fetched), the engine loaded, the proxy task started and *listening*, then the system proxy
// pointed at it, QUIC blocked, and the refresh and watchdog tasks started. A failure after the
// proxy task started stops it and undoes what start did, so a failed start leaves nothing
// running or set. stop undoes the system changes and ends the tasks; it never fails.
//
// Machine-wide changes go through platform::AdblockSystem and certificate trust through
// platform::TrustStore, both injected, so the state machine is tested with fakes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adblock/cert_manager.hpp"
#include "adblock/crash_guard.hpp"
#include "adblock/engine.hpp"
#include "adblock/error.hpp"
#include "adblock/lists.hpp"
#include "adblock/stats.hpp"
#include "adblock/task_handle.hpp"
#include "adblock/whitelist.hpp"
#include "json/codec.hpp"
#include "mitm/upstream_trust.hpp"
#include "platform/adblock_system.hpp"
#include "platform/restore_plan.hpp"
#include "platform/trust.hpp"

namespace corvane::adblock {

inline constexpr const char* PROXY_HOST = "127.0.0.1";
inline constexpr unsigned short PROXY_PORT = 9898;

struct AdblockStatus {
  bool enabled = false;
  bool ca_installed = false;
  std::string ca_cert_path;
};
CORVANE_JSON_RECORD(AdblockStatus, (enabled, ca_installed, ca_cert_path))

struct AdblockServiceOptions {
  std::shared_ptr<platform::AdblockSystem> system;  // required
  std::shared_ptr<platform::TrustStore> trust;      // none: installing fails
  boost::asio::ip::tcp::endpoint proxy_addr{boost::asio::ip::make_address_v4(PROXY_HOST), PROXY_PORT};
  // Where the tasks run; empty: the process's runtime.
  boost::asio::any_io_executor executor;
  std::chrono::milliseconds watchdog_interval = WATCHDOG_INTERVAL;
  std::chrono::milliseconds startup_connect_timeout = STARTUP_CONNECT_TIMEOUT;
  // Filter-list downloads; empty: the HTTP fetcher.
  Fetcher fetcher;
  // The proxy's upstream trust and name resolution; empty: the defaults (tests: their own).
  std::optional<mitm::UpstreamRoots> upstream_trust;
  mitm::Resolver resolve;
  // The time of day for the root's and the leaves' validity, and the time the watchdog and the
  // proxy's time-outs wait on; null: the machine's clock.
  std::shared_ptr<const runtime::Clock> clock;
  // The desktop user, whose browsers the proxy serves (besides root's).
  std::vector<uid_t> proxy_users;
  // Tests whose origins listen on loopback; the product never sets it.
  bool allow_loopback_upstream = false;
  // Hears true when the machine's settings were switched to us and false when they are back.
  std::function<void(bool)> on_system_change;
};

// What the guardian restores for a service with options `o` over the data folder `dir`, whose
// desktop settings belong to `desktop_user`: run() and the crash harness follow the same plan.
platform::RestorePlan guardian_plan(const AdblockServiceOptions& o, const runtime::RunAs& desktop_user,
                                    const std::filesystem::path& dir);

class AdblockService {
 public:
  // `new`: the root certificate (context "Failed to initialize certificate manager"), the list
  // manager, an empty engine, then the start-up check of the crash guard. A root replaced near
  // its end takes the old one's place in the trust stores (blocking: the tools run here).
  static Result<AdblockService> create(const std::filesystem::path& data_dir, AdblockServiceOptions options);

  boost::asio::awaitable<Result<void>> start();
  boost::asio::awaitable<void> stop();

  // On: started, and no crash-guard reset since.
  bool running() const;
  std::string ca_cert_path() const;
  // Blocking (compares files).
  AdblockStatus status() const;

  // Blocking: the lists of the chosen level are downloaded, then the engine reloads; the rule
  // count.
  Result<std::size_t> update_filter_lists() const;
  // Blocking: a new level takes effect at once, the engine reloading without the lists above
  // it (they stay on disk). The lists it adds arrive with the next update or daily refresh.
  Result<void> set_filter_level(std::string_view level);
  FilterLevel filter_level() const;

  AdblockStatsSnapshot get_stats() const { return s_->stats->snapshot(); }
  void reset_stats() const { s_->stats->reset(); }
  void set_debug_logging(bool enabled) const;
  bool get_debug_logging() const { return s_->stats->debug_logging(); }

  // Blocking.
  std::vector<std::string> get_whitelist() const { return s_->whitelist->get(); }
  // Blocking; the engine reloads.
  Result<void> add_to_whitelist(std::string_view domain) const;
  Result<void> remove_from_whitelist(std::string_view domain) const;
  // Blocking.
  Result<std::string> install_root_ca() const;

  const std::filesystem::path& data_dir() const { return s_->data_dir; }
  const boost::asio::ip::tcp::endpoint& proxy_addr() const { return s_->options.proxy_addr; }
  const std::shared_ptr<AdblockStats>& stats() const { return s_->stats; }
  const std::shared_ptr<AdblockEngine>& engine() const { return s_->engine; }

 private:
  struct State {
    std::filesystem::path data_dir;
    AdblockServiceOptions options;
    std::shared_ptr<CertManager> cert;
    // Shared with the daily refresh, which downloads at the level chosen at that moment.
    std::shared_ptr<FilterListManager> filter_manager;
    std::shared_ptr<AdblockEngine> engine;
    std::shared_ptr<AdblockStats> stats;
    std::unique_ptr<Whitelist> whitelist;
    std::shared_ptr<CrashGuard> guard;
    std::shared_ptr<ProxySlot> proxy_slot = std::make_shared<ProxySlot>();
    std::shared_ptr<TaskHandle> update_handle;
    std::shared_ptr<TaskHandle> watchdog_handle;
    bool running = false;
    bool quic_active = false;
  };
  explicit AdblockService(std::unique_ptr<State> s) : s_(std::move(s)) {}

  boost::asio::any_io_executor executor() const;
  // Ends the tasks (watchdog, proxy, refresh) and waits for the proxy to close its listener.
  boost::asio::awaitable<void> end_tasks();

  std::unique_ptr<State> s_;
};

}  // namespace corvane::adblock
