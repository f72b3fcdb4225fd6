#pragma once
// The shared objects that start-up creates and every command may receive. Commands pick what
// they need from here; the page never supplies any of them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/app_handle.hpp"
#include "app_error/app_error.hpp"
#include "keychain/keychain.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"

namespace corvane::supabase {
class SupabaseClient;
}
namespace corvane::tunnel {
class TunnelManager;
}
namespace corvane::adblock {
class AdblockService;
}

namespace corvane::commands {

// The outcome of the latest token refresh, shared with every caller that waited for it.
struct RefreshSlot {
  std::optional<std::expected<std::string, errors::AppError>> last;
  std::uint64_t session = 0;  // the session generation `last` belongs to
};

// What the commands coordinate among themselves, beyond the managed objects' own locks.
struct Coordination {
  // One token refresh at a time. With single-use refresh tokens, two refreshes sent with the
  // same token sign the user out: callers that arrive while one runs share its outcome.
  runtime::AsyncMutex<RefreshSlot> refresh;
  std::atomic<std::uint64_t> refreshes_done{0};

  // The session's generation, moved on by every sign-out and sign-in. Held while the stored
  // tokens change hands (a refresh storing its new pair, a sign-in storing its own, a sign-out
  // deleting them), so a refresh that was under way when its session ended finds out before
  // storing and stores nothing: a sign-out stays final, another account's pair stays in place.
  // Never held across a request to the backend.
  runtime::AsyncMutex<std::uint64_t> session;

  // Held by connect from the tunnel's bring-up until "connected" is announced (or its failure
  // is settled), and by disconnect and logout from the tear-down until the state is recorded,
  // so the tunnel manager, AppState and the last event always agree. Never held across a
  // request to the backend.
  runtime::AsyncMutex<std::uint64_t> lifecycle;  // value: how many sign-outs have happened

  // The session heartbeat's period, the clock it waits on, and how many heartbeat tasks are alive.
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(60)};
  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock();
  std::atomic<int> heartbeats_running{0};
};

struct Managed {
  std::shared_ptr<supabase::SupabaseClient> supabase{};                      // "supabase", no lock
  std::shared_ptr<runtime::AsyncRwLock<state::AppState>> app_state{};        // "appState"
  std::shared_ptr<runtime::AsyncRwLock<tunnel::TunnelManager>> tunnel{};     // "tunnel"
  // The tunnel manager's statistics, behind their own lock: status reads them without the
  // manager's lock, which a disconnect holds for its whole tear-down. Set by `set_tunnel`.
  std::shared_ptr<runtime::AsyncRwLock<state::ConnectionStats>> tunnel_stats{};
  std::shared_ptr<runtime::AsyncMutex<state::PkceState>> pkce_state{};       // "pkceState"
  std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> adblock{};  // "adblock"
  std::shared_ptr<AppHandle> app_handle{};                                   // "appHandle"
  // The system's keychain; tests give one over a store of their own.
  std::shared_ptr<keychain::Keychain> keychain = std::make_shared<keychain::Keychain>();
  std::shared_ptr<Coordination> coordination = std::make_shared<Coordination>();

  // Puts a new (unlocked) tunnel manager in place, with its statistics.
  void set_tunnel(std::shared_ptr<runtime::AsyncRwLock<tunnel::TunnelManager>> manager);
};

}  // namespace corvane::commands
