#pragma once
// Opening a file or an address with the desktop's default handler: the command of this platform
// (`xdg-open` on Linux, `open` on macOS), one argument, no shell. Who runs it (always the
// desktop user, never root) is the caller's choice of RunAs.
#include <string_view>

#include "runtime/process.hpp"

namespace corvane::platform {

runtime::ProcessRequest open_command(std::string_view target);

}  // namespace corvane::platform
