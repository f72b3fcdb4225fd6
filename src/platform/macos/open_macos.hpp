#pragma once
// `open` of a file: Finder mounts a disk image and shows its window. One argument, no shell.
#include <string>

#include "runtime/process.hpp"

namespace corvane::platform::macos {

runtime::ProcessRequest open_file_command(const std::string& path);

}  // namespace corvane::platform::macos
