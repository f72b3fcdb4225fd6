#pragma once
// Whole-file reads and crash-safe replacement. Blocking: async code calls these through
// runtime::run_blocking.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::platform {

struct AtomicWriteOptions {
  mode_t mode = 0644;         // of the new file (not reduced by the umask)
  bool sync_directory = true;  // fsync the folder after the rename, so the rename itself lasts
};

// Writes `data` to a new temporary file next to `target` (O_EXCL, O_NOFOLLOW), fsyncs it and
// renames it over `target`. Either the old content or the whole new content is found at
// `target` afterwards, even after a crash or power loss; a failure leaves no temporary file.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view data,
                                                       AtomicWriteOptions options = {});

// Reads a whole file. With `no_follow`, a symbolic link at `path` is refused (ELOOP).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      bool no_follow = false);

}  // namespace corvane::platform
