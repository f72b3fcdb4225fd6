#include "platform/elevation.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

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

namespace {

constexpr std::string_view kCannotAsk = "Corvane requires administrator privileges to manage VPN connections.";

// The name the kernel shows for a process: its program's file name, cut to 15 characters.
std::string command_name(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

std::string file_name_of(const std::string& program) {
  const auto slash = program.rfind('/');
  return (slash == std::string::npos ? program : program.substr(slash + 1)).substr(0, 15);
}

}  // namespace

std::string elevation_failure_reason(int prompt_status) {
  switch (prompt_status) {
    case 126:
      return "the request was dismissed or not authorized (pkexec status 126)";
    case 127:
      return "no authentication agent could ask for the password, or the polkit action is not installed "
             "(pkexec status 127)";
    default:
      return "the administrator prompt failed (status " + std::to_string(prompt_status) + ")";
  }
}

ElevationOutcome relaunch_elevated(std::string_view executable_path) {
  const auto request = elevation_request(executable_path);
  runtime::SystemProcessRunner runner;
#if defined(__APPLE__)
  if (!runner.start_detached(request)) return {1, std::string(kCannotAsk)};
  return {};
#else
  auto child = runner.start_watched(request);
  if (!child) return {1, std::string(kCannotAsk)};
  // pkexec runs the program by exec in its own process once the user has said yes, so the
  // process's name changes then; an end before that is the prompt's own answer.
  const std::string prompt = file_name_of(request.program);
  ElevationOutcome outcome;
  for (;;) {
    const std::string name = command_name(child->pid);
    if (!name.empty() && name != prompt) break;  // the program runs as root now
    pollfd ended{child->ended_fd, POLLIN, 0};
    if (const int ready = ::poll(&ended, 1, 50); ready == 0 || (ready < 0 && errno == EINTR)) continue;
    int st = 0;
    if (::read(child->ended_fd, &st, sizeof st) != static_cast<ssize_t>(sizeof st)) break;
    const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (status != 0) outcome = {1, "Corvane needs administrator rights: " + elevation_failure_reason(status)};
    break;
  }
  ::close(child->ended_fd);
  return outcome;
#endif
}

}  // namespace corvane::platform
