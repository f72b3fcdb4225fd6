// The XDG data folder of the user the process runs as.
#include <cstdlib>

#include "platform/paths.hpp"

namespace corvane::platform {

std::optional<std::filesystem::path> user_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::filesystem::path(x);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace corvane::platform
