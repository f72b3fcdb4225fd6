#pragma once
// The macOS installer: a .dmg opened with `open`, one argument, no shell. Finder mounts the
// image and shows its window; the program is started and not waited for.
#include "platform/installer.hpp"

namespace corvane::platform::macos {

const Installer& installer();

}  // namespace corvane::platform::macos
