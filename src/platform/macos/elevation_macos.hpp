#pragma once
// Relaunching the program with administrator rights on macOS: osascript runs an AppleScript
// `do shell script` with administrator privileges, whose shell command is the program's path.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::macos {

// Quoted for the shell inside single quotes ("'" becomes "'\''"), then made safe inside an
// AppleScript string literal (a backslash before every backslash and double quote).
std::string quote_for_script(std::string_view path);

// do shell script "'<quoted path>'" with administrator privileges
std::string elevation_script(std::string_view executable_path);

// {"osascript", "-e", script}
std::vector<std::string> elevation_command(std::string_view executable_path);

}  // namespace corvane::platform::macos
