#include "platform/linux/elevation_linux.hpp"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "errors/os_error.hpp"

namespace corvane::platform::linux_backend {

std::vector<std::string> pkexec_command(std::string_view executable_path) {
  return {"pkexec", std::string(executable_path)};
}

std::expected<std::string, std::string> current_executable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return std::unexpected(errors::os_error_text(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace corvane::platform::linux_backend
