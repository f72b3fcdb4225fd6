#include "platform/linux/elevation_linux.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include "platform/elevation.hpp"
#include "platform/os_failure.hpp"

namespace corvane::platform::linux_backend {

std::vector<std::string> pkexec_command(std::string_view executable_path) {
  return {"pkexec", std::string(executable_path)};
}

Result<std::string> current_executable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return std::unexpected(os_failure(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace corvane::platform::linux_backend

namespace corvane::platform {

Result<std::string> current_executable() { return linux_backend::current_executable(); }

namespace detail {
std::vector<std::string> elevation_command(std::string_view executable_path) {
  return linux_backend::pkexec_command(executable_path);
}
}  // namespace detail

namespace {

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

ElevationOutcome relaunch_elevated(std::string_view executable_path) {
  const auto request = elevation_request(executable_path);
  runtime::SystemProcessRunner runner;
  auto child = runner.start_watched(request);
  if (!child) return {1, std::string(detail::kCannotAskForAdministrator)};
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
}

}  // namespace corvane::platform
