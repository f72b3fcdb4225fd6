/*
 * Keeps a platform::Files in memory: files_ maps normalized paths to contents and mode, dirs_
 * holds the known folders, and failures are returned as errno codes through Error::from_errno.
 * FailingFiles checks, for each operation, whether the test marked it failing; if so it counts the
 * failure and returns that errno, otherwise it forwards the call to inner_.
 */
#include "support/memory_files.hpp"

#include <cerrno>

namespace corvane::testing {
namespace {

Error os_error(int err, const std::filesystem::path& path) { return Error::from_errno(err, path.string()); }

}  // namespace

// ---- MemoryFiles ----

Result<std::string> MemoryFiles::read(const std::filesystem::path& file, platform::DataFileKind kind,
                                      bool owner_only) {
  std::lock_guard lock(mutex_);
  // Paths are compared after lexically_normal(), so a/./b and a/b are the same entry.
  auto it = files_.find(file.lexically_normal());
  // A folder is not a regular file: refused like read_data_file refuses it.
  if (it == files_.end())
    return std::unexpected(os_error(dirs_.contains(file.lexically_normal()) ? EINVAL : ENOENT, file));
  // Any group or other permission bit refuses an owner-only read: mode 0640 fails with EACCES,
  // 0600 passes.
  if (owner_only && (it->second.mode & 077) != 0) return std::unexpected(os_error(EACCES, file));
  if (it->second.data.size() > platform::data_file_cap(kind)) return std::unexpected(os_error(EFBIG, file));
  return it->second.data;
}

Result<void> MemoryFiles::replace(const std::filesystem::path& file, std::string_view data, mode_t mode) {
  std::lock_guard lock(mutex_);
  const auto path = file.lexically_normal();
  // The parent must have been made through private_dir(); replace never creates folders.
  if (!dirs_.contains(path.parent_path())) return std::unexpected(os_error(ENOENT, file));
  if (dirs_.contains(path)) return std::unexpected(os_error(EISDIR, file));
  // Overwrites an existing file whole, mode included.
  files_[path] = File{std::string(data), mode};
  return {};
}

Result<bool> MemoryFiles::remove(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  const auto path = file.lexically_normal();
  if (dirs_.contains(path)) return std::unexpected(os_error(EISDIR, file));
  // True only when a file was there; a missing file is not an error.
  return files_.erase(path) > 0;
}

bool MemoryFiles::exists(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return files_.contains(path.lexically_normal()) || dirs_.contains(path.lexically_normal());
}

Result<void> MemoryFiles::private_dir(const std::filesystem::path& dir, bool create, bool) {
  std::lock_guard lock(mutex_);
  const auto path = dir.lexically_normal();
  if (files_.contains(path)) return std::unexpected(os_error(ENOTDIR, dir));
  if (dirs_.contains(path)) return {};
  if (!create) return std::unexpected(os_error(ENOENT, dir));
  // Adds every ancestor too, stopping at the root: /a/b adds /a/b and /a, so files in either are
  // then accepted.
  for (auto p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) dirs_.insert(p);
  return {};
}

std::optional<std::string> MemoryFiles::content(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(file.lexically_normal());
  if (it == files_.end()) return std::nullopt;
  return it->second.data;
}

std::optional<mode_t> MemoryFiles::mode(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(file.lexically_normal());
  if (it == files_.end()) return std::nullopt;
  return it->second.mode;
}

std::size_t MemoryFiles::file_count() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

// ---- FailingFiles ----

void FailingFiles::fail(Op op, int err) {
  std::lock_guard lock(mutex_);
  // One errno per operation; marking it again replaces the earlier one.
  failing_[op] = err;
}

void FailingFiles::heal() {
  std::lock_guard lock(mutex_);
  failing_.clear();
}

std::size_t FailingFiles::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::optional<Error> FailingFiles::failure(Op op, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(op);
  if (it == failing_.end()) return std::nullopt;
  ++failures_;
  return os_error(it->second, path);
}

Result<std::string> FailingFiles::read(const std::filesystem::path& file, platform::DataFileKind kind,
                                       bool owner_only) {
  // The check comes first, so a failed call never reaches the inner files and leaves them
  // unchanged.
  if (auto e = failure(Op::read, file)) return std::unexpected(std::move(*e));
  return inner_->read(file, kind, owner_only);
}

Result<void> FailingFiles::replace(const std::filesystem::path& file, std::string_view data, mode_t mode) {
  if (auto e = failure(Op::replace, file)) return std::unexpected(std::move(*e));
  return inner_->replace(file, data, mode);
}

Result<bool> FailingFiles::remove(const std::filesystem::path& file) {
  if (auto e = failure(Op::remove, file)) return std::unexpected(std::move(*e));
  return inner_->remove(file);
}

Result<void> FailingFiles::private_dir(const std::filesystem::path& dir, bool create, bool no_access_by_others) {
  if (auto e = failure(Op::private_dir, dir)) return std::unexpected(std::move(*e));
  return inner_->private_dir(dir, create, no_access_by_others);
}

}  // namespace corvane::testing
