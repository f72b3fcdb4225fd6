#pragma once
// The system's secrets: the backend session's tokens and the WireGuard private key, as text
// values under the service "corvane". Every call goes to the store (nothing cached here) and
// blocks: async callers use runtime::run_blocking. Every failure has the code `keychain`, which
// the page shows as "Keychain error: {describe()}". Values are never logged.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "keychain/secret_store.hpp"

namespace corvane::keychain {

inline constexpr std::string_view SERVICE = "corvane";
inline constexpr std::string_view ACCESS_TOKEN = "access_token";
inline constexpr std::string_view REFRESH_TOKEN = "refresh_token";
inline constexpr std::string_view WG_PRIVATE_KEY = "wg_private_key";

struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
};

class Keychain {
 public:
  explicit Keychain(std::shared_ptr<SecretStore> store = default_store());

  // None when there is no entry. "Failed to load '{account}' from keychain: {reason}".
  Result<std::optional<std::string>> load(std::string_view account) const;
  // Creates or replaces. "Failed to store '{account}' in keychain: {reason}".
  Result<void> store(std::string_view account, std::string_view value) const;
  // ("delete") A missing entry is success; a deletion that fails is reported:
  // "Failed to delete '{account}' from keychain: {reason}".
  Result<void> remove(std::string_view account) const;

  // Both tokens or none (never half a pair, never an empty one); an error of the first read skips
  // the second.
  Result<std::optional<AuthTokens>> load_auth_tokens() const;
  // access_token, then refresh_token; the first failure is returned and nothing is rolled back.
  Result<void> store_auth_token(std::string_view access_token, std::string_view refresh_token) const;

 private:
  std::shared_ptr<SecretStore> store_;
};

}  // namespace corvane::keychain
