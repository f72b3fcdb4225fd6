#pragma once
// The crash guard: while the ad blocker is on, the machine's web proxy points at our proxy and
// UDP 443 is dropped. If a task fails, the proxy stops serving, or an earlier process died with
// them in place, browsers would be left at a dead proxy; the guard undoes both.
//
// - The panic hook (one per process): a failure escaping any task resets every armed guard
//   once; the tool runs go to the blocking pool, never the failing async thread.
// - The watchdog (one per start): every 30 s it looks at the proxy task; one that has ended
//   while the guard is armed resets it, and the watchdog ends.
// - The start-up check: a QUIC block left by an earlier run goes; proxy settings pointing at
//   the proxy's address go when nothing listens there (a connect with a 1 s time-out).
// After a reset of its own the guard is "tripped": the service then counts as off, and the next
// start begins afresh.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adblock/task_handle.hpp"
#include "platform/adblock_system.hpp"
#include "runtime/clock.hpp"

namespace corvane::adblock {

inline constexpr std::chrono::milliseconds WATCHDOG_INTERVAL{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds STARTUP_CONNECT_TIMEOUT{std::chrono::seconds(1)};

// The proxy task's handle, shared by the service and the watchdog under its own lock.
struct ProxySlot {
  std::mutex m;
  std::shared_ptr<TaskHandle> handle;
};

class CrashGuard {
 public:
  // `on_change` (may be empty) hears true when the system is switched on and false when it is
  // back as it was: the guardian process follows it.
  CrashGuard(std::shared_ptr<platform::AdblockSystem> system, std::string host, int port,
             std::function<void(bool)> on_change = {});

  // The system proxy is on: from now a failure resets it. Clears a trip of an earlier run.
  void arm(const std::string& host, int port);
  // Stop switched everything off by itself; `restored`: the machine is as it was before.
  void disarm(bool restored = true);
  bool armed() const { return armed_.load(std::memory_order_acquire); }
  // A reset of the guard's own has run since the last arm.
  bool tripped() const { return tripped_.load(std::memory_order_acquire); }

  // Takes the guard from armed to tripped; true only for the one caller that did.
  bool trip();
  // The system tools of a reset. Blocking; never fails.
  void undo();

  platform::AdblockSystem& system() { return *system_; }

 private:
  std::shared_ptr<platform::AdblockSystem> system_;
  std::mutex m_;
  std::string host_;
  int port_;
  std::function<void(bool)> on_change_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> tripped_{false};
};

// Installs the process's panic hook the first time, and lets it reach `guard` for as long as
// the guard lives.
void install_panic_hook(const std::shared_ptr<CrashGuard>& guard);

// Whether something accepts a TCP connection at `addr` within `timeout`.
bool something_listens(const boost::asio::ip::tcp::endpoint& addr, std::chrono::milliseconds timeout);

// The start-up check. Blocking; never fails.
void cleanup_stale_proxy(platform::AdblockSystem& system, const boost::asio::ip::tcp::endpoint& addr,
                         std::chrono::milliseconds connect_timeout = STARTUP_CONNECT_TIMEOUT);

// The watchdog task; it waits on `clock` (null: the machine's).
boost::asio::awaitable<void> run_watchdog(std::shared_ptr<CrashGuard> guard, std::shared_ptr<ProxySlot> slot,
                                          std::chrono::milliseconds interval,
                                          std::shared_ptr<const runtime::Clock> clock = nullptr);

}  // namespace corvane::adblock
