#pragma once
// Where secrets physically live. The keychain (keychain.hpp) says which operation failed; a
// store's error only describes what went wrong beneath it.
//
// Values are never logged, by the stores or by the keychain.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "platform/files.hpp"

namespace corvane::keychain {

// A store's errors have the code `keychain` and describe the failure, e.g. "Platform secure
// storage failure: Input/output error (os error 5)".

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored bytes, or none when there is no entry.
  virtual Result<std::optional<std::string>> get(std::string_view service,
                                                                      std::string_view account) = 0;
  // Creates the entry or replaces its value; never two entries for one (service, account).
  virtual Result<void> set(std::string_view service, std::string_view account,
                                                std::string_view value) = 0;
  // True when an entry was deleted, false when there was none.
  virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// Linux: one file per entry in a root-only folder. The folder is created 0700 and checked with
// lstat on every call (a real directory, owned by the effective user, not group/other
// writable); entries are opened with O_NOFOLLOW, written 0600 by temporary file + fsync +
// rename; one mutex orders the calls of one store. The file operations go through `files`.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path dir,
                           std::shared_ptr<platform::Files> files = platform::real_files());

  // $CORVANE_KEYCHAIN_DIR when it is an absolute path; else /var/lib/corvane/keychain when
  // running as root; else {user data dir}/corvane/keychain.
  static std::filesystem::path default_dir();

  const std::filesystem::path& dir() const { return dir_; }
  // The entry's file name: "{service}.{account}", each with bytes outside [A-Za-z0-9_-]
  // written as %XX, so no name can leave the folder or collide with another.
  static std::string entry_name(std::string_view service, std::string_view account);

  Result<std::optional<std::string>> get(std::string_view service,
                                                              std::string_view account) override;
  Result<void> set(std::string_view service, std::string_view account,
                                        std::string_view value) override;
  Result<bool> remove(std::string_view service, std::string_view account) override;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<platform::Files> files_;
  std::mutex mutex_;
};

// In memory, for tests of the layers above; failures can be injected per account.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view service,
                                                              std::string_view account) override;
  Result<void> set(std::string_view service, std::string_view account,
                                        std::string_view value) override;
  Result<bool> remove(std::string_view service, std::string_view account) override;

  // Accounts whose get / set / remove fail with "Platform secure storage failure: injected".
  void fail_get(std::string account);
  void fail_set(std::string account);
  void fail_remove(std::string account);
  void clear_failures();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::set<std::string> fail_get_, fail_set_, fail_remove_;
};

// The process-wide store: a FileSecretStore over FileSecretStore::default_dir().
std::shared_ptr<SecretStore> default_store();

}  // namespace corvane::keychain
