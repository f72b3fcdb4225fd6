/*
 * Implements the Files interface on the real disk. Reads and replacements go through
 * read_data_file and write_file_atomic, with the file's path added to any error. Removal, the
 * existence check and the private-folder check call the system directly.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors/os_error.hpp"
#include "platform/paths.hpp"

namespace corvane::platform {
namespace {

class RealFiles final : public Files {
 public:
  Result<std::string> read(const std::filesystem::path& file, DataFileKind kind, bool owner_only) override {
    auto data = read_data_file(file, kind, owner_only);
    if (!data) return std::unexpected(data.error().wrap(file.string()));
    return std::move(*data);
  }

  Result<void> replace(const std::filesystem::path& file, std::string_view data, mode_t mode) override {
    auto r = write_file_atomic(file, data, {.mode = mode});
    if (!r) return std::unexpected(r.error().wrap(file.string()));
    return {};
  }

  Result<bool> remove(const std::filesystem::path& file) override {
    if (::unlink(file.c_str()) != 0) {
      if (errno == ENOENT) return false;
      return std::unexpected(Error::from_errno(errno, file.string()));
    }
    // The unlink has already happened, so a folder that cannot be opened still yields true.
    if (int d = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
      ::fsync(d);
      ::close(d);
    }
    return true;
  }

  bool exists(const std::filesystem::path& path) override {
    struct stat st {};
    // lstat examines a link itself, and any failure other than ENOENT (EACCES, say) counts as
    // present.
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  }

  Result<void> private_dir(const std::filesystem::path& dir, bool create, bool no_access_by_others) override {
    auto ok = create ? ensure_private_dir(dir) : check_private_dir(dir);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!no_access_by_others) return {};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      const int err = errno;
      return std::unexpected(Error(Error::Code::io, dir.string() + ": " + errors::os_error_text(err)).with_errno(err));
    }
    // 077 is every group and other bit, so mode 0710 (010 set) is refused even though others
    // cannot read it.
    if (st.st_mode & 077)
      return std::unexpected(Error(Error::Code::io, dir.string() + " is accessible to other users"));
    return {};
  }
};

}  // namespace

std::shared_ptr<Files> real_files() {
  // Built once on first call and shared by every caller.
  static const auto files = std::make_shared<RealFiles>();
  return files;
}

}  // namespace corvane::platform
