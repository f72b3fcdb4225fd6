#pragma once
// The shared objects that start-up creates and every command may receive. Commands pick what
// they need from here; the page never supplies any of them.
#include <memory>

#include "commands/app_handle.hpp"
#include "runtime/async_lock.hpp"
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

struct Managed {
  std::shared_ptr<supabase::SupabaseClient> supabase;                       // "supabase", no lock
  std::shared_ptr<runtime::AsyncRwLock<state::AppState>> app_state;         // "appState"
  std::shared_ptr<runtime::AsyncRwLock<tunnel::TunnelManager>> tunnel;      // "tunnel"
  std::shared_ptr<runtime::AsyncMutex<state::PkceState>> pkce_state;        // "pkceState"
  std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> adblock;   // "adblock"
  std::shared_ptr<AppHandle> app_handle;                                    // "appHandle"
};

}  // namespace corvane::commands
