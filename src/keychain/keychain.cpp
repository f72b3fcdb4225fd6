/*
 * Implements Keychain on top of a SecretStore. Each public call validates the account name and
 * forwards to the store under the fixed service name. It then rewraps any failure with an
 * account-specific message and the keychain code. The token-pair calls are built from load and
 * store, so they inherit the same checks and messages.
 */
#include "keychain/keychain.hpp"

#include "text/utf8.hpp"

namespace corvane::keychain {
namespace {

std::string quote(std::string_view account) { return "'" + std::string(account) + "'"; }

// The entry handle needs non-empty service and account names.
std::optional<Error> check_entry(std::string_view account) {
  std::string_view why;
  // The service is checked before the account, so when both are empty only the service is named.
  if (SERVICE.empty())
    why = "Attribute service is invalid: cannot be empty";
  else if (account.empty())
    why = "Attribute user is invalid: cannot be empty";
  else
    return std::nullopt;
  return Error(Error::Code::keychain,
               "Failed to create keychain entry for " + quote(account) + ": " + std::string(why));
}

}  // namespace

Keychain::Keychain(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

Result<std::optional<std::string>> Keychain::load(std::string_view account) const {
  if (auto e = check_entry(account)) return std::unexpected(std::move(*e));
  std::string failed = "Failed to load " + quote(account) + " from keychain";
  auto r = store_->get(SERVICE, account);
  if (!r) return std::unexpected(std::move(r.error()).wrap(std::move(failed), Error::Code::keychain));
  // A stored value that is not valid UTF-8 is an error rather than an absent entry, and it still
  // carries the load message.
  if (*r && !text::is_valid_utf8(**r))
    return std::unexpected(Error(Error::Code::keychain, "Data is not UTF-8 encoded").wrap(std::move(failed)));
  return std::move(*r);
}

Result<void> Keychain::store(std::string_view account, std::string_view value) const {
  if (auto e = check_entry(account)) return std::unexpected(std::move(*e));
  auto r = store_->set(SERVICE, account, value);
  if (!r)
    return std::unexpected(
        std::move(r.error()).wrap("Failed to store " + quote(account) + " in keychain", Error::Code::keychain));
  return {};
}

Result<void> Keychain::remove(std::string_view account) const {
  if (auto e = check_entry(account)) return std::unexpected(std::move(*e));
  // The store's bool, which says whether an entry existed, is dropped, so deleting a missing entry
  // succeeds.
  auto r = store_->remove(SERVICE, account);
  if (!r)
    return std::unexpected(
        std::move(r.error()).wrap("Failed to delete " + quote(account) + " from keychain", Error::Code::keychain));
  return {};
}

Result<std::optional<AuthTokens>> Keychain::load_auth_tokens() const {
  auto access = load(ACCESS_TOKEN);
  if (!access) return std::unexpected(std::move(access.error()));
  auto refresh = load(REFRESH_TOKEN);
  if (!refresh) return std::unexpected(std::move(refresh.error()));
  // An empty text is no token: a request carrying it would only be refused. (Earlier versions
  // stored empty texts for a sign-up that waited for its e-mail confirmation.)
  if (!*access || !*refresh || (*access)->empty() || (*refresh)->empty()) return std::optional<AuthTokens>{};
  return std::optional<AuthTokens>{AuthTokens{std::move(**access), std::move(**refresh)}};
}

Result<void> Keychain::store_auth_token(std::string_view access_token, std::string_view refresh_token) const {
  // If writing the access token fails, the refresh token is not written. If the second write
  // fails, the new access token stays stored beside whatever refresh token was there.
  if (auto r = store(ACCESS_TOKEN, access_token); !r) return r;
  return store(REFRESH_TOKEN, refresh_token);
}

}  // namespace corvane::keychain
