#pragma once
// Relaunching the program with administrator rights through the system's prompt: pkexec and the
// installed polkit action on Linux, osascript on macOS. The request is started detached (the
// prompt outlives the unprivileged process that asked for it).
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "runtime/process.hpp"

namespace corvane::platform {

// The running program's absolute path.
Result<std::string> current_executable();

// The command that starts `executable_path` as root. Besides the fixed environment it carries
// the graphical session's variables of ours, which the prompt needs to find the display.
runtime::ProcessRequest elevation_request(std::string_view executable_path);

// How a relaunch through the prompt ended for the process that asked for it.
struct ElevationOutcome {
  int exit_status = 0;
  // Empty when the program runs (or ran) as root; else what to tell the user.
  std::string message;
};

// Starts the prompt for `executable_path` and waits until the prompt has become the program
// (it runs as root now: status 0) or has ended. The prompt's own failures (pkexec's statuses
// 126, refused or dismissed, and 127, no way to ask) come back as "Corvane needs administrator
// rights: …" with status 1; a prompt that cannot be started as the fixed message with status 1.
ElevationOutcome relaunch_elevated(std::string_view executable_path);

// The reason given for one of pkexec's failure statuses.
std::string elevation_failure_reason(int prompt_status);

namespace detail {
// What the backends share: the backend's command line for the prompt ({program, args...}), and
// the message when the prompt cannot be started at all.
std::vector<std::string> elevation_command(std::string_view executable_path);
inline constexpr std::string_view kCannotAskForAdministrator =
    "Corvane requires administrator privileges to manage VPN connections.";
}  // namespace detail

}  // namespace corvane::platform
