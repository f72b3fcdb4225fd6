#pragma once
// The user's session as the commands use it: the access token to send, the one token refresh,
// and the refresh-and-retry policy around a backend operation that reports an expired session
// (an Error with code unauthorized). Written once; every command that needs the user's token
// uses it.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/managed.hpp"

namespace corvane::commands {

using TokensResult = std::expected<std::optional<keychain::AuthTokens>, errors::AppError>;

// The stored pair as the commands take it. Blocks (the keychain): callers run it on the
// blocking pool.
inline TokensResult load_tokens(const std::shared_ptr<keychain::Keychain>& kc) {
  return errors::to_app(kc->load_auth_tokens());
}

// The access token: the keychain's, else (keychain failing, logged, or lacking a token)
// AppState's copy; neither: AppError::Auth "Not logged in".
Task<std::string> get_access_token(const Managed& m);

// Renews the tokens with the backend, stores the new pair in the keychain (failures ignored)
// and in AppState, and returns the new access token.
//
// Refreshes never overlap: a caller that finds one under way waits for it and takes its
// outcome. `rejected_token` is the access token the caller sent and the backend refused; when
// the current access token is already another one (renewed meanwhile), that one is returned
// without a request. A refused refresh, and the lack of any refresh token, carry
// AppError::refused().
Task<std::string> try_refresh_token(const Managed& m, std::optional<std::string> rejected_token);

// Whether a failure means the session is over: the backend refused the refresh or the user
// lookup. An unreachable backend, a time-out or a failure on its side keeps the session.
inline bool session_over(const errors::AppError& e) { return e.refused(); }

// Sends "force-logout" (null payload); failures are dropped.
void emit_force_logout(const Managed& m);

// One backend operation with the user's access token.
template <class T>
using TokenOperation = std::function<asio::awaitable<Result<T>>(std::string)>;

// The policy: get the access token (its error is the reply); call `op`; on an expired session
// (code unauthorized) refresh once and call `op` once more with the new token, taking that
// result whatever it is. A refresh that ends the session emits "force-logout" and replies
// Unauthorized; a refresh that could not reach the backend replies its own error and keeps the
// session.
//
// g++ 12 pairs Boost.Asio's coroutine-frame allocation with its sized delete wrongly once both
// are inlined here (a false -Wmismatched-new-delete, GCC bug 109224); the pairing is sound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
Task<T> with_session_retry(const Managed& m, TokenOperation<T> op) {
  auto token = co_await get_access_token(m);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto first = co_await op(*token);
  if (first) co_return std::move(*first);
  if (!first.error().is(Error::Code::unauthorized)) co_return std::unexpected(errors::AppError::from(first.error()));
  auto renewed = co_await try_refresh_token(m, *token);
  if (!renewed) {
    if (!session_over(renewed.error())) co_return std::unexpected(std::move(renewed.error()));
    emit_force_logout(m);
    co_return std::unexpected(errors::AppError::unauthorized());
  }
  auto second = co_await op(*renewed);
  if (!second) co_return std::unexpected(errors::AppError::from(second.error()));
  co_return std::move(*second);
}
#pragma GCC diagnostic pop

}  // namespace corvane::commands
