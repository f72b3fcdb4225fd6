/*
 * Provides two SecretStore implementations. FileSecretStore keeps each service/account pair in its
 * own file, named by percent-encoding both parts around a dot, inside a directory private to the
 * owner. Each of its calls holds the store's mutex, checks the directory through platform::Files,
 * and maps OS errors to keychain errors that keep errno. MemorySecretStore keeps entries in a map
 * and can be told to fail get, set or remove for chosen accounts. default_store builds one file
 * store on first use.
 */
#include "keychain/secret_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "errors/os_error.hpp"
#include "platform/paths.hpp"

namespace corvane::keychain {
namespace {

Error unavailable(const Error& why) {
  return why.wrap("Couldn't access platform secure storage", Error::Code::keychain);
}
Error failure(std::string why) { return Error(Error::Code::keychain, "Platform secure storage failure: " + why); }
// Keeps the errno of the underlying error so callers can still tell the cause; the text is the OS
// description of that errno.
Error os_failure(const Error& e) { return failure(errors::os_error_text(e.os_errno())).with_errno(e.os_errno()); }

void append_encoded(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Only letters, digits, '_' and '-' stay as they are. Every other byte, '.' and '/' included,
    // becomes %XX, so the joining dot is unambiguous and a name cannot leave the directory. For
    // example, account a.b becomes a%2Eb.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path dir, std::shared_ptr<platform::Files> files)
    : dir_(std::move(dir)), files_(std::move(files)) {}

std::filesystem::path FileSecretStore::default_dir() {
  // The override applies only when it is an absolute path; an unset, empty or relative value falls
  // through.
  if (const char* d = std::getenv("CORVANE_KEYCHAIN_DIR"); d && *d == '/') return d;
  if (::geteuid() == 0) return "/var/lib/corvane/keychain";
  if (auto data = platform::user_data_dir()) return *data / "corvane" / "keychain";
  // The uid in the name keeps users who share a temp directory apart.
  return platform::temp_dir() / ("corvane-keychain-" + std::to_string(::geteuid()));
}

std::string FileSecretStore::entry_name(std::string_view service, std::string_view account) {
  std::string name;
  append_encoded(name, service);
  name += '.';
  append_encoded(name, account);
  return name;
}

Result<std::optional<std::string>> FileSecretStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // With no directory there can be no entry, so get reports none instead of failing the privacy
  // check.
  if (!files_->exists(dir_)) return std::optional<std::string>{};  // nothing stored yet
  // Besides the checks of any private folder, nobody but the owner may even list the keychain.
  if (auto ok = files_->private_dir(dir_, /*create=*/false, /*no_access_by_others=*/true); !ok)
    return std::unexpected(unavailable(ok.error()));

  auto path = dir_ / entry_name(service, account);
  auto data = files_->read(path, platform::DataFileKind::Secret, /*owner_only=*/true);
  if (!data) {
    const int err = data.error().os_errno();
    // A missing file is an absent entry. EINVAL and EACCES are reported as a file that is not
    // regular or not readable only by its owner.
    if (err == ENOENT) return std::optional<std::string>{};
    if (err == EINVAL || err == EACCES)
      return std::unexpected(
          failure(path.filename().string() + " is not a regular file that only the current user can read"));
    return std::unexpected(os_failure(data.error()));
  }
  return std::optional<std::string>(std::move(*data));
}

Result<void> FileSecretStore::set(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  // Unlike get and remove, set creates the directory when it is missing.
  if (auto ok = files_->private_dir(dir_, /*create=*/true, /*no_access_by_others=*/true); !ok)
    return std::unexpected(unavailable(ok.error()));
  auto r = files_->replace(dir_ / entry_name(service, account), value, 0600);
  if (!r) return std::unexpected(os_failure(r.error()));
  return {};
}

Result<bool> FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (!files_->exists(dir_)) return false;
  if (auto ok = files_->private_dir(dir_, /*create=*/false, /*no_access_by_others=*/true); !ok)
    return std::unexpected(unavailable(ok.error()));
  // Unlike a keychain that ignores the outcome of the deletion itself, a failed unlink is
  // reported: the secret is still there.
  auto r = files_->remove(dir_ / entry_name(service, account));
  if (!r) return std::unexpected(os_failure(r.error()));
  // True when a file was deleted, false when there was none.
  return *r;
}

// ---- MemorySecretStore ----

Result<std::optional<std::string>> MemorySecretStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // Injected failures match by account alone, whatever the service.
  if (fail_get_.contains(std::string(account))) return std::unexpected(failure("injected"));
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<void> MemorySecretStore::set(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (fail_set_.contains(std::string(account))) return std::unexpected(failure("injected"));
  entries_[{std::string(service), std::string(account)}] = std::string(value);
  return {};
}

Result<bool> MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fail_remove_.contains(std::string(account))) return std::unexpected(failure("injected"));
  // erase returns the number of entries removed, so a missing entry gives false.
  return entries_.erase({std::string(service), std::string(account)}) > 0;
}

void MemorySecretStore::fail_get(std::string account) {
  std::lock_guard lock(mutex_);
  fail_get_.insert(std::move(account));
}
void MemorySecretStore::fail_set(std::string account) {
  std::lock_guard lock(mutex_);
  fail_set_.insert(std::move(account));
}
void MemorySecretStore::fail_remove(std::string account) {
  std::lock_guard lock(mutex_);
  fail_remove_.insert(std::move(account));
}
void MemorySecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  fail_get_.clear();
  fail_set_.clear();
  fail_remove_.clear();
}
std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<SecretStore> default_store() {
  // A function-local static is initialised once, with thread-safe initialisation, on the first
  // call. Every Keychain built with the default argument therefore shares this store and its
  // mutex.
  static std::shared_ptr<SecretStore> store = std::make_shared<FileSecretStore>(FileSecretStore::default_dir());
  return store;
}

}  // namespace corvane::keychain
