// Sign-in, sign-up, the browser sign-in, restoring a stored session and renewing it.
//
// Keychain calls run on the blocking pool as lambdas named before the await and moved in
// (g++ 12 mis-destroys closures with captures inside a co_await expression).
#include "commands/register.hpp"
#include "commands/session.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "supabase/client.hpp"

namespace corvane::commands {

namespace {

using errors::AppError;
using state::Subscription;
using state::UserProfile;
using supabase::AuthResponse;
using Done = std::expected<void, AppError>;

UserProfile profile_of(const supabase::AuthUser& u) { return UserProfile{u.id, u.email}; }

Done store_one_by_one(std::shared_ptr<keychain::Keychain> kc, std::string access, std::string refresh) {
  if (auto r = kc->store(keychain::ACCESS_TOKEN, access); !r) return errors::to_app(std::move(r));
  return errors::to_app(kc->store(keychain::REFRESH_TOKEN, refresh));
}

Done store_pair(std::shared_ptr<keychain::Keychain> kc, std::string access, std::string refresh) {
  return errors::to_app(kc->store_auth_token(access, refresh));
}

// A failed first deletion skips the second; failures are not reported.
void delete_tokens_quietly(std::shared_ptr<keychain::Keychain> kc) {
  if (kc->remove(keychain::ACCESS_TOKEN)) (void)kc->remove(keychain::REFRESH_TOKEN);
}

Result<void> open_in_browser(std::shared_ptr<AppHandle> app, std::string url) {
  if (!app) return std::unexpected(Error(Error::Code::unsupported, "no desktop to open it on"));
  return app->open_url(url);
}

// Stores a sign-in's pair as the current session's: a refresh of an earlier session that ends
// after this stores nothing over it.
template <class Job>
Task<void> store_new_session(const Managed& m, Job job) {
  auto session = co_await m.coordination->session.lock();
  Done stored = co_await runtime::run_blocking(std::move(job));
  if (stored) ++*session;
  co_return stored;
}

// The subscription for a fresh sign-in; any failure counts as none.
asio::awaitable<std::optional<Subscription>> subscription_or_none(const Managed& m, std::string token,
                                                                  json::Uuid user_id) {
  auto sub = co_await m.supabase->fetch_subscription(std::move(token), user_id);
  if (!sub) co_return std::nullopt;
  co_return std::move(*sub);
}

Task<UserProfile> finish_sign_in(const Managed& m, AuthResponse auth) {
  std::optional<Subscription> sub = co_await subscription_or_none(m, auth.access_token, auth.user.id);
  UserProfile user = profile_of(auth.user);
  {
    auto state = co_await m.app_state->write();
    state->record_sign_in(user, std::move(sub), auth.access_token, auth.refresh_token);
  }
  co_return user;
}

Task<UserProfile> login(const Managed& m, std::string email, std::string password) {
  auto auth = co_await m.supabase->login(std::move(email), std::move(password));
  if (!auth) co_return std::unexpected(AppError::from(auth.error()));
  auto job = [kc = m.keychain, access = auth->access_token, refresh = auth->refresh_token] {
    return store_one_by_one(kc, access, refresh);
  };
  Done stored = co_await store_new_session(m, std::move(job));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto user = co_await finish_sign_in(m, std::move(*auth));
  co_return user;
}

// Null when the account waits for its e-mail confirmation: the backend then answers with the
// user and no tokens, and nothing is stored, since every request with an empty token would be
// refused and end in a sign-out. The user signs in once the address is confirmed.
Task<std::optional<UserProfile>> signup(const Managed& m, std::string email, std::string password) {
  auto auth = co_await m.supabase->signup(std::move(email), std::move(password));
  if (!auth) co_return std::unexpected(AppError::from(auth.error()));
  if (auth->access_token.empty() || auth->refresh_token.empty()) co_return std::optional<UserProfile>{};
  auto job = [kc = m.keychain, access = auth->access_token, refresh = auth->refresh_token] {
    return store_one_by_one(kc, access, refresh);
  };
  Done stored = co_await store_new_session(m, std::move(job));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  UserProfile user = profile_of(auth->user);
  {
    auto state = co_await m.app_state->write();
    state->record_sign_up(user, auth->access_token, auth->refresh_token);
  }
  co_return std::optional<UserProfile>(std::move(user));
}

Task<void> start_oauth_flow(const Managed& m, std::string provider) {
  auto triple = m.supabase->generate_pkce_oauth_url(provider);
  if (!triple) co_return std::unexpected(AppError::from(triple.error()));
  Result<void> opened;
  {
    // Held until the browser has been started, so a callback cannot overtake its own entry.
    auto pkce = co_await m.pkce_state->lock();
    pkce->add_pending(triple->challenge, triple->verifier);
    auto job = [app = m.app_handle, url = triple->url] { return open_in_browser(app, url); };
    opened = co_await runtime::run_blocking(std::move(job));
  }
  if (!opened) {
    CLOG_ERROR("commands", fmt::format("Failed to open system browser: {}", opened.error()));
    co_return std::unexpected(AppError::other("Failed to open default web browser"));
  }
  co_return Done{};
}

Task<UserProfile> finish_oauth_flow(const Managed& m, std::string auth_code) {
  std::optional<std::string> verifier;
  {
    auto pkce = co_await m.pkce_state->lock();
    verifier = pkce->take_pending();
  }
  if (!verifier) co_return std::unexpected(AppError::auth("OAuth session expired or invalid"));
  auto auth = co_await m.supabase->exchange_pkce_code(std::move(auth_code), std::move(*verifier));
  if (!auth) co_return std::unexpected(AppError::from(auth.error()));
  auto job = [kc = m.keychain, access = auth->access_token, refresh = auth->refresh_token] {
    return store_pair(kc, access, refresh);
  };
  Done stored = co_await store_new_session(m, std::move(job));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto user = co_await finish_sign_in(m, std::move(*auth));
  co_return user;
}

// Restores the stored session when the page starts. Never an error: null means signed out.
// Stored tokens are deleted only when the backend refused them; an unreachable backend keeps
// them for the next start.
Task<std::optional<UserProfile>> get_auth_state(const Managed& m) {
  {
    auto state = co_await m.app_state->read();
    if (state->user) co_return *state->user;
  }
  auto load = [kc = m.keychain] { return load_tokens(kc); };
  TokensResult stored = co_await runtime::run_blocking(std::move(load));
  if (!stored || !*stored) co_return std::nullopt;
  std::string access = (*stored)->access_token;
  std::string refresh = (*stored)->refresh_token;

  auto looked_up = co_await m.supabase->get_user(access);
  if (looked_up) {
    AuthResponse auth{access, refresh, *looked_up};
    auto user = co_await finish_sign_in(m, std::move(auth));
    co_return std::move(*user);
  }

  auto renewed = co_await try_refresh_token(m, access);
  std::optional<AppError> failure;
  if (renewed) {
    auto again = co_await m.supabase->get_user(*renewed);
    if (again) {
      std::string renewed_refresh;
      {
        auto state = co_await m.app_state->read();
        renewed_refresh = state->refresh_token.value_or("");
      }
      AuthResponse auth{*renewed, renewed_refresh, *again};
      auto user = co_await finish_sign_in(m, std::move(auth));
      co_return std::move(*user);
    }
    failure = AppError::from(again.error());
  } else {
    failure = std::move(renewed.error());
  }
  if (session_over(*failure)) {
    auto erase = [kc = m.keychain] { delete_tokens_quietly(kc); };
    co_await runtime::run_blocking(std::move(erase));
  }
  co_return std::nullopt;
}

// The page's 50-minute renewal. Only a refused refresh or lookup signs the user out; while the
// backend is out of reach the error is the reply and the session stays.
Task<void> refresh_auth_token(const Managed& m) {
  auto renewed = co_await try_refresh_token(m, std::nullopt);
  std::optional<AppError> failure;
  if (renewed) {
    auto user = co_await m.supabase->get_user(*renewed);
    if (user) {
      auto state = co_await m.app_state->write();
      state->user = profile_of(*user);
      co_return Done{};
    }
    failure = AppError::from(user.error());
  } else {
    failure = std::move(renewed.error());
  }
  if (!session_over(*failure)) co_return std::unexpected(std::move(*failure));
  emit_force_logout(m);
  co_return std::unexpected(AppError::unauthorized());
}

}  // namespace

void register_account_commands(Dispatcher& d) {
  d.add<std::string, std::string>("login", {"email", "password"}, &login);
  d.add<std::string, std::string>("signup", {"email", "password"}, &signup);
  d.add<std::string>("start_oauth_flow", {"provider"}, &start_oauth_flow);
  d.add<std::string>("finish_oauth_flow", {"authCode"}, &finish_oauth_flow);
  d.add<>("get_auth_state", {}, &get_auth_state);
  d.add<>("refresh_auth_token", {}, &refresh_auth_token);
}

}  // namespace corvane::commands
