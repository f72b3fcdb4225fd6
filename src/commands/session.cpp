#include "commands/session.hpp"

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "supabase/client.hpp"

namespace corvane::commands {

namespace {

using errors::AppError;

void store_pair_quietly(std::shared_ptr<keychain::Keychain> kc, std::string access, std::string refresh) {
  // A failed first store skips the second; neither failure is reported: AppState keeps the pair.
  if (kc->store(keychain::ACCESS_TOKEN, access)) (void)kc->store(keychain::REFRESH_TOKEN, refresh);
}

boost::asio::awaitable<std::uint64_t> session_generation(const Managed& m) {
  auto session = co_await m.coordination->session.lock();
  co_return *session;
}

}  // namespace

void emit_force_logout(const Managed& m) {
  if (!m.app_handle) return;
  try {
    m.app_handle->emit(EVENT_FORCE_LOGOUT, boost::json::value(nullptr));
  } catch (...) {
    // The page learns of the ended session from the command's reply as well.
  }
}

Task<std::string> get_access_token(const Managed& m) {
  auto job = [kc = m.keychain] { return load_tokens(kc); };
  TokensResult stored = co_await runtime::run_blocking(std::move(job));
  if (stored && *stored) co_return std::move((*stored)->access_token);
  if (!stored) CLOG_WARN("commands", fmt::format("Keychain load failed, falling back to memory: {}", stored.error()));
  auto state = co_await m.app_state->read();
  if (!state->access_token || state->access_token->empty()) co_return std::unexpected(AppError::auth("Not logged in"));
  co_return *state->access_token;
}

Task<std::string> try_refresh_token(const Managed& m, std::optional<std::string> rejected_token) {
  Coordination& co = *m.coordination;
  const std::uint64_t seen = co.refreshes_done.load();
  auto slot = co_await co.refresh.lock();
  const std::uint64_t generation = co_await session_generation(m);

  // A refresh of this session finished while we waited: its outcome is ours too.
  if (co.refreshes_done.load() != seen && slot->last && slot->session == generation) co_return *slot->last;

  auto job = [kc = m.keychain] { return load_tokens(kc); };
  TokensResult stored = co_await runtime::run_blocking(std::move(job));
  std::optional<std::string> access, refresh;
  if (stored && *stored) {
    access = (*stored)->access_token;
    refresh = (*stored)->refresh_token;
  } else {
    auto state = co_await m.app_state->read();
    access = state->access_token;
    refresh = state->refresh_token;
  }
  // The token the backend refused was replaced meanwhile: retry with the renewed one.
  if (rejected_token && access && *access != *rejected_token) co_return *access;

  std::expected<std::string, AppError> outcome;
  if (!refresh || refresh->empty()) {
    outcome = std::unexpected(AppError::auth("No refresh token").mark_refused());
  } else {
    auto renewed = co_await m.supabase->refresh_token(*refresh);
    if (!renewed) {
      outcome = std::unexpected(AppError::from(renewed.error()));
    } else {
      auto session = co_await co.session.lock();
      if (*session != generation) {
        // The user signed out (or another account signed in) while the backend answered: the
        // new pair belongs to a session that is over. Its caller sees the signed-out state.
        outcome = std::unexpected(AppError::auth("Not logged in"));
      } else {
        auto store = [kc = m.keychain, access = renewed->access_token, refresh = renewed->refresh_token] {
          store_pair_quietly(kc, access, refresh);
        };
        co_await runtime::run_blocking(std::move(store));
        {
          auto state = co_await m.app_state->write();
          state->store_tokens(renewed->access_token, renewed->refresh_token);
        }
        outcome = renewed->access_token;
      }
    }
  }
  slot->last = outcome;
  slot->session = generation;
  co.refreshes_done.fetch_add(1);
  co_return outcome;
}

}  // namespace corvane::commands
