#pragma once
// One running instance per data folder (the root process's, so one per machine).
#include <expected>
#include <filesystem>
#include <string>

namespace corvane::platform {

// Takes the instance lock at `file` (created 0600, never through a link) and holds it until
// the process ends. True when taken, false when another process holds it.
std::expected<bool, std::string> take_instance_lock(const std::filesystem::path& file);

}  // namespace corvane::platform
