#pragma once
// Relaunching the program as root on Linux through pkexec and the installed polkit action
// (which keeps the graphical session's DISPLAY and XAUTHORITY).
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace corvane::platform::linux_backend {

// {"pkexec", executable_path}: the program, no arguments, no shell.
std::vector<std::string> pkexec_command(std::string_view executable_path);

// The running program's absolute path (/proc/self/exe).
Result<std::string> current_executable();

}  // namespace corvane::platform::linux_backend
