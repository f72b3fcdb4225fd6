/*
 * Builds fresh shared AppState and PkceState objects, each value-initialized behind its runtime
 * lock.
 */
#include "state/shared.hpp"

namespace corvane::state {

SharedAppState new_shared_state() { return std::make_shared<runtime::AsyncRwLock<AppState>>(); }

SharedPkceState new_shared_pkce_state() { return std::make_shared<runtime::AsyncMutex<PkceState>>(); }

}  // namespace corvane::state
