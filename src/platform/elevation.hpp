#pragma once
// Relaunching the program with administrator rights through the system's prompt: pkexec and the
// installed polkit action on Linux, osascript on macOS. The request is started detached (the
// prompt outlives the unprivileged process that asked for it).
#include <expected>
#include <string>
#include <string_view>

#include "runtime/process.hpp"

namespace corvane::platform {

// The running program's absolute path.
std::expected<std::string, std::string> current_executable();

// The command that starts `executable_path` as root. Besides the fixed environment it carries
// the graphical session's variables of ours, which the prompt needs to find the display.
runtime::ProcessRequest elevation_request(std::string_view executable_path);

}  // namespace corvane::platform
