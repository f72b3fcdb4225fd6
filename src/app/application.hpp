#pragma once
// The application as root: logging, the window with the page, the objects the commands share,
// the command dispatcher and the set-up step inside the main loop (tray, URL delivery); then
// the main loop for the rest of the process's life and the exit steps after it.

namespace corvane::app {

// Runs the application as root. Never returns: the process ends through the window or tray
// (status 0) or a fatal error (status 101).
[[noreturn]] void run();

}  // namespace corvane::app
