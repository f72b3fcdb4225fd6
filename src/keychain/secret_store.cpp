#include "keychain/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "errors/os_error.hpp"

namespace corvane::keychain {
namespace {

StoreFailure unavailable(std::string why) { return {"Couldn't access platform secure storage: " + why}; }
StoreFailure failure(std::string why) { return {"Platform secure storage failure: " + why}; }
StoreFailure os_failure(int err) { return failure(errors::os_error_text(err)); }

// Besides the checks of any private folder, nobody but the owner may even list the keychain.
std::expected<void, std::string> check_keychain_dir(const std::filesystem::path& dir) {
  if (auto ok = platform::check_private_dir(dir); !ok) return std::unexpected(ok.error().describe());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + errors::os_error_text(errno));
  if (st.st_mode & 077) return std::unexpected(dir.string() + " is accessible to other users");
  return {};
}

void append_encoded(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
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

FileSecretStore::FileSecretStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::filesystem::path FileSecretStore::default_dir() {
  if (const char* d = std::getenv("CORVANE_KEYCHAIN_DIR"); d && *d == '/') return d;
  if (::geteuid() == 0) return "/var/lib/corvane/keychain";
  if (auto data = platform::user_data_dir()) return *data / "corvane" / "keychain";
  return platform::temp_dir() / ("corvane-keychain-" + std::to_string(::geteuid()));
}

std::string FileSecretStore::entry_name(std::string_view service, std::string_view account) {
  std::string name;
  append_encoded(name, service);
  name += '.';
  append_encoded(name, account);
  return name;
}

std::expected<std::optional<std::string>, StoreFailure> FileSecretStore::get(std::string_view service,
                                                                             std::string_view account) {
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>{};  // nothing stored yet
  if (auto ok = check_keychain_dir(dir_); !ok) return std::unexpected(unavailable(ok.error()));

  auto path = dir_ / entry_name(service, account);
  auto data = platform::read_data_file(path, platform::DataFileKind::Secret, /*owner_only=*/true);
  if (!data) {
    const int err = data.error().os_errno();
    if (err == ENOENT) return std::optional<std::string>{};
    if (err == EINVAL || err == EACCES)
      return std::unexpected(
          failure(path.filename().string() + " is not a regular file that only the current user can read"));
    return std::unexpected(os_failure(err));
  }
  return std::optional<std::string>(std::move(*data));
}

std::expected<void, StoreFailure> FileSecretStore::set(std::string_view service, std::string_view account,
                                                       std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto ok = platform::ensure_private_dir(dir_); !ok) return std::unexpected(unavailable(ok.error().describe()));
  if (auto ok = check_keychain_dir(dir_); !ok) return std::unexpected(unavailable(ok.error()));
  auto r = platform::write_file_atomic(dir_ / entry_name(service, account), value, {.mode = 0600});
  if (!r) return std::unexpected(failure(r.error().message()));
  return {};
}

std::expected<bool, StoreFailure> FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0 && errno == ENOENT) return false;
  if (auto ok = check_keychain_dir(dir_); !ok) return std::unexpected(unavailable(ok.error()));
  auto path = dir_ / entry_name(service, account);
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_failure(errno));
  }
  // Unlike a keychain that ignores the outcome of the deletion itself, a failed unlink is
  // reported: the secret is still there.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_failure(errno));
  }
  if (int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return true;
}

// ---- MemorySecretStore ----

std::expected<std::optional<std::string>, StoreFailure> MemorySecretStore::get(std::string_view service,
                                                                               std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fail_get_.contains(std::string(account))) return std::unexpected(failure("injected"));
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<void, StoreFailure> MemorySecretStore::set(std::string_view service, std::string_view account,
                                                         std::string_view value) {
  std::lock_guard lock(mutex_);
  if (fail_set_.contains(std::string(account))) return std::unexpected(failure("injected"));
  entries_[{std::string(service), std::string(account)}] = std::string(value);
  return {};
}

std::expected<bool, StoreFailure> MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fail_remove_.contains(std::string(account))) return std::unexpected(failure("injected"));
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
  static std::shared_ptr<SecretStore> store = std::make_shared<FileSecretStore>(FileSecretStore::default_dir());
  return store;
}

}  // namespace corvane::keychain
