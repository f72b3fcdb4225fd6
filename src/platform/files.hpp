#pragma once
// The file operations whose outcome decides what the keychain and the preference files do,
// behind one small interface, so their tests can run on an in-memory or failing file system
// (tests/support/memory_files.hpp) and reach the failures a real disk rarely shows. The real
// one is the functions of file_system.hpp and paths.hpp. Blocking, like those.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "platform/file_system.hpp"

namespace corvane::platform {

class Files {
 public:
  virtual ~Files() = default;
  // read_data_file: the errors carry its errno (ENOENT, ELOOP, EINVAL, EFBIG, EACCES, ...).
  virtual Result<std::string> read(const std::filesystem::path& file, DataFileKind kind, bool owner_only = false) = 0;
  // write_file_atomic: the old content or the whole new one, fsynced; on failure the old one.
  virtual Result<void> replace(const std::filesystem::path& file, std::string_view data, mode_t mode) = 0;
  // Unlinks `file` (a link itself, never its target) and fsyncs the folder so the deletion
  // lasts. False when nothing was there.
  virtual Result<bool> remove(const std::filesystem::path& file) = 0;
  // Whether anything (a link included) is at `path`. A path that cannot be examined counts as
  // there, so the check that follows reports why.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // A folder for private files: created 0700 (with its parents) when missing and `create`,
  // then checked as check_private_dir does; with `no_access_by_others`, others may not even
  // list it. The error's message is the check's text.
  virtual Result<void> private_dir(const std::filesystem::path& dir, bool create, bool no_access_by_others) = 0;
};

// The machine's file system.
std::shared_ptr<Files> real_files();

}  // namespace corvane::platform
