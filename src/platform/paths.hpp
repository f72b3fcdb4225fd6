#pragma once
// Where the system keeps its files, and folders that are safe to keep secrets in.
//
// A folder that the root process writes secrets into (data folder, fallback folder, keychain)
// must be a real directory (not a symbolic link), owned by the effective user, and not writable
// by group or others; it is created 0700. Fallback folders are made with mkdtemp, never under a
// fixed name in a shared temporary directory.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "errors/error.hpp"

namespace corvane::platform {

// HOME when set and not empty, else the home directory of the real user's passwd entry.
std::optional<std::filesystem::path> home_dir();

// The per-user application data directory: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share (on macOS ~/Library/Application Support). Callers append "corvane".
std::optional<std::filesystem::path> user_data_dir();

// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_dir();

// lstat checks of a private folder; the error names the folder and what is wrong.
Result<void> check_private_dir(const std::filesystem::path& dir);

// Creates `dir` (0700) and any missing parents (0755), then checks it as above. An existing
// folder is fine if it passes the checks. Errors are the OS text ("... (os error n)") or the
// check's text.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// A new private folder "{temp_dir}/{prefix}-XXXXXX" made by mkdtemp.
Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix);

}  // namespace corvane::platform
