#pragma once
// Whole-file reads and crash-safe replacement: the one way the application replaces a file,
// whole or streamed, and reads a file of its data folder. Blocking: async code calls these
// through runtime::run_blocking.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corvane::platform {

struct AtomicWriteOptions {
  mode_t mode = 0644;         // of the new file (not reduced by the umask)
  bool sync_directory = true;  // fsync the folder after the rename, so the rename itself lasts
  // false: no fsync of the new file either. Readers still see the old file or the whole new one;
  // only a power loss may leave it empty. For files that are rewritten all the time and worth
  // nothing after a crash.
  bool sync_file = true;
  // Where the temporary file goes (same file system as the target); empty: beside it. A folder
  // whose every file is read (the filter lists) keeps its temporary files outside, so a crash
  // never leaves a half file where a reader looks.
  std::filesystem::path temp_dir = {};
};

// A file written in pieces (a download) that appears at its target only when committed: the
// bytes go to a new temporary file (O_EXCL, O_NOFOLLOW), and commit() fsyncs it and renames it
// over the target. Destroyed without a commit, or after a failed one, it leaves no temporary
// file and no open descriptor behind, and the target untouched.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> create(const std::filesystem::path& target,
                                         AtomicWriteOptions options = {});
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  Result<void> write(std::string_view data);
  Result<void> commit();
  std::uint64_t bytes_written() const { return written_; }

 private:
  AtomicFileWriter() = default;
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  AtomicWriteOptions options_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

// Writes `data` to a new temporary file next to `target` (or in options.temp_dir), fsyncs it
// and renames it over `target`. Either the old content or the whole new content is found at
// `target` afterwards, even after a crash or power loss; a failure leaves no temporary file.
Result<void> write_file_atomic(const std::filesystem::path& target,
                               std::string_view data,
                               AtomicWriteOptions options = {});

// Reads a whole file. With `no_follow`, a symbolic link at `path` is refused (ELOOP).
Result<std::string> read_file(const std::filesystem::path& path,
                              bool no_follow = false);

// The largest file of each kind the data folder holds; a bigger one is refused unread.
enum class DataFileKind { Preferences, Recents, Favourites, Secret, FilterList, Record };
std::uint64_t data_file_cap(DataFileKind kind);

// Reads a file of the data folder (or the keychain): never through a symbolic link, never
// blocking on a FIFO or device, a regular file only, and no bigger than the kind's cap (all
// checked with fstat on the open descriptor, so nothing can be swapped in between). Refusals
// are ELOOP (a link), EINVAL (not a regular file) and EFBIG (over the cap), as os_errno(). With
// `owner_only` (secrets), a file of another user or one that group or others may access at all
// is refused with EACCES.
Result<std::string> read_data_file(const std::filesystem::path& path, DataFileKind kind,
                                   bool owner_only = false);

}  // namespace corvane::platform
