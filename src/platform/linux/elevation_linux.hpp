#pragma once
// Relaunching the program as root on Linux through pkexec and the installed polkit action
// (which keeps the graphical session's DISPLAY and XAUTHORITY).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::linux_backend {

// {"pkexec", executable_path}: the program, no arguments, no shell.
std::vector<std::string> pkexec_command(std::string_view executable_path);

// The running program's absolute path (/proc/self/exe).
std::expected<std::string, std::string> current_executable();

// Starts `command` without waiting for it to finish and returns once it runs (or could not
// be started). pkexec refuses a caller whose parent has gone, so a small helper process stays
// as its parent while the calling process is free to exit at once.
std::expected<void, std::string> start_detached(const std::vector<std::string>& command);

}  // namespace corvane::platform::linux_backend
