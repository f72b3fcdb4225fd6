#pragma once
// File systems for tests of code that takes a platform::Files: MemoryFiles keeps files and
// folders in memory; FailingFiles passes every call to another Files except the operations a
// test makes fail, which then fail with the errno given, as the disk would report it, and leave
// the files untouched (as a failed atomic replacement does).
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/files.hpp"

namespace corvane::testing {

class MemoryFiles final : public platform::Files {
 public:
  Result<std::string> read(const std::filesystem::path& file, platform::DataFileKind kind, bool owner_only) override;
  Result<void> replace(const std::filesystem::path& file, std::string_view data, mode_t mode) override;
  Result<bool> remove(const std::filesystem::path& file) override;
  bool exists(const std::filesystem::path& path) override;
  Result<void> private_dir(const std::filesystem::path& dir, bool create, bool no_access_by_others) override;

  // The content of `file`, none when there is no such file.
  std::optional<std::string> content(const std::filesystem::path& file) const;
  std::optional<mode_t> mode(const std::filesystem::path& file) const;
  std::size_t file_count() const;

 private:
  struct File {
    std::string data;
    mode_t mode;
  };
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, File> files_;
  std::set<std::filesystem::path> dirs_;
};

class FailingFiles final : public platform::Files {
 public:
  enum class Op { read, replace, remove, private_dir };

  explicit FailingFiles(std::shared_ptr<platform::Files> inner) : inner_(std::move(inner)) {}

  // From now on `op` fails with `err` (EIO: the fsync of a replacement failed; ENOSPC, EROFS ...).
  void fail(Op op, int err);
  void heal();
  // How many calls failed so far.
  std::size_t failures() const;

  Result<std::string> read(const std::filesystem::path& file, platform::DataFileKind kind, bool owner_only) override;
  Result<void> replace(const std::filesystem::path& file, std::string_view data, mode_t mode) override;
  Result<bool> remove(const std::filesystem::path& file) override;
  bool exists(const std::filesystem::path& path) override { return inner_->exists(path); }
  Result<void> private_dir(const std::filesystem::path& dir, bool create, bool no_access_by_others) override;

 private:
  std::optional<Error> failure(Op op, const std::filesystem::path& path);

  std::shared_ptr<platform::Files> inner_;
  mutable std::mutex mutex_;
  std::map<Op, int> failing_;
  std::size_t failures_ = 0;
};

}  // namespace corvane::testing
