#pragma once
// One running instance per data folder (the root process's, so one per machine).
#include <filesystem>

#include "errors/error.hpp"

namespace corvane::platform {

// Takes the instance lock at `file` (created 0600, never through a link) and holds it until
// the process ends. True when taken, false when another process holds it.
Result<bool> take_instance_lock(const std::filesystem::path& file);

}  // namespace corvane::platform
