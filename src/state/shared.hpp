#pragma once
// The one AppState and the one PkceState of the process, each behind the runtime's lock.
#include <memory>

#include "runtime/async_lock.hpp"
#include "state/app_state.hpp"

namespace corvane::state {

using SharedAppState = std::shared_ptr<runtime::AsyncRwLock<AppState>>;
using SharedPkceState = std::shared_ptr<runtime::AsyncMutex<PkceState>>;

// Disconnected, no connection, user, subscription or tokens, and an empty server list.
SharedAppState new_shared_state();
SharedPkceState new_shared_pkce_state();

}  // namespace corvane::state
