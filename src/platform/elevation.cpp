/*
 * Turns the backend's prompt command line into a ProcessRequest that carries the caller's
 * graphical-session variables, and gives the user-facing reason for a prompt exit status.
 */
#include "platform/elevation.hpp"

#include <cstdlib>

namespace corvane::platform {

runtime::ProcessRequest elevation_request(std::string_view executable_path) {
  auto command = detail::elevation_command(executable_path);
  runtime::ProcessRequest r;
  // The first element is the program to run, and the rest become its arguments.
  r.program = command.front();
  r.args.assign(command.begin() + 1, command.end());
  for (const char* key : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                          "XDG_SESSION_TYPE", "HOME", "USER", "LOGNAME"}) {
    // Only variables that are set and non-empty are passed on, each as "KEY=value".
    if (const char* v = std::getenv(key); v && *v) r.extra_environment.push_back(std::string(key) + "=" + v);
  }
  return r;
}

std::string elevation_failure_reason(int prompt_status) {
  switch (prompt_status) {
    // 126 and 127 are pkexec's own statuses; any other value is reported with its number.
    case 126:
      return "the request was dismissed or not authorized (pkexec status 126)";
    case 127:
      return "no authentication agent could ask for the password, or the polkit action is not installed "
             "(pkexec status 127)";
    default:
      return "the administrator prompt failed (status " + std::to_string(prompt_status) + ")";
  }
}

}  // namespace corvane::platform
