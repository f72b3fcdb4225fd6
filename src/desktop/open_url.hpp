#pragma once
// Opening a web, mail or telephone address with the desktop's default handler, always as the
// desktop user, never as root.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "platform/session.hpp"

namespace corvane::desktop {

// Whether `target` is something the page may open: an absolute http, https, mailto or tel URL.
bool openable_target(std::string_view target);

// The command that opens `target`: {"xdg-open", target} — one argument, no shell.
std::vector<std::string> open_command(std::string_view target);

// Starts the opener as `user` (its own session, detached) and returns once it is started.
// Refuses a target that is not openable, and refuses to run anything as root.
Result<void> open_with_system_handler(std::string_view target, const platform::DesktopSession& user);

// Opens a downloaded file (absolute path, a regular file, not a link) as `user`; the user must
// be able to read it.
Result<void> open_file_with_system_handler(const std::filesystem::path& file, const platform::DesktopSession& user);

// Starts xdg-open with `target` as its one argument, as `user` in the user's home folder,
// detached (the process runner's detached mode); an opener that could not start is reported.
// Refuses root.
Result<void> run_opener_as(std::string_view target, const platform::DesktopSession& user);

}  // namespace corvane::desktop
