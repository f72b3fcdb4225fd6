#pragma once
// Whole-file reads and replacing writes for the ad blocker's folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::adblock {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Writes `text` to a temporary file, flushes it and renames it over `path`, so a reader sees the
// old or the new content, never a part. The temporary file goes into `temp_dir` (same file
// system; default: beside `path`): files of the lists folder keep theirs outside it, since the
// engine loads every file there and a crash must not leave a half file behind for it.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                   const std::filesystem::path& temp_dir = {});
// Writes `text` to `path` directly, replacing what is there.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace corvane::adblock
