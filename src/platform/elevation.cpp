#include "platform/elevation.hpp"

#include <cstdlib>

#if defined(__APPLE__)
#include "platform/macos/elevation_macos.hpp"
#else
#include "platform/linux/elevation_linux.hpp"
#endif

namespace corvane::platform {

std::expected<std::string, std::string> current_executable() {
#if defined(__APPLE__)
  return std::unexpected(std::string("not available on this platform"));
#else
  return linux_backend::current_executable();
#endif
}

runtime::ProcessRequest elevation_request(std::string_view executable_path) {
#if defined(__APPLE__)
  auto command = macos::elevation_command(executable_path);
#else
  auto command = linux_backend::pkexec_command(executable_path);
#endif
  runtime::ProcessRequest r;
  r.program = command.front();
  r.args.assign(command.begin() + 1, command.end());
  for (const char* key : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                          "XDG_SESSION_TYPE", "HOME", "USER", "LOGNAME"}) {
    if (const char* v = std::getenv(key); v && *v) r.extra_environment.push_back(std::string(key) + "=" + v);
  }
  return r;
}

}  // namespace corvane::platform
