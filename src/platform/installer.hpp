#pragma once
// Opening a downloaded update: the one package format this platform installs and the command
// that opens it. macOS opens a disk image with `open`; Linux hands a .deb to the desktop's
// software installer with `xdg-open`, as the person at the screen (it asks for their
// authorisation itself), never as root. The update check names the platform too.
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "platform/session.hpp"
#include "runtime/process.hpp"

namespace corvane::platform {

struct Installer {
  std::string_view platform_name;  // the `platform` value of the update check
  std::string_view extension;      // the only format opened; compared case-sensitively
  std::string_view open_failure;   // the message when the command cannot be started, before the reason
  // The command that opens `path`; `session` (may be null) is the desktop user it runs as.
  runtime::ProcessRequest (*command)(const std::string& path, const DesktopSession* session);
  // The path to open for `session` (may be null): the file itself when that user can read it
  // where it is, else a copy that user alone (and root) can read.
  Result<std::string> (*hand_over)(const std::string& path, const DesktopSession* session);
};

// This platform's installer (the macOS form on macOS, the Linux one elsewhere).
const Installer& native_installer();

}  // namespace corvane::platform
