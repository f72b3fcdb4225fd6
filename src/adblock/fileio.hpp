#pragma once
// Whole-file reads and replacing writes for the ad blocker's folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::adblock {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Writes `text` to a temporary file beside `path`, flushes it and renames it over `path`, so a
// reader sees the old or the new content, never a part.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text);
// Writes `text` to `path` directly, replacing what is there.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace corvane::adblock
