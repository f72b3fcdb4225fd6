#pragma once
// Start-up: logging, the window with the page, the objects the commands share (server client,
// app state, tunnel manager and its statistics, sign-in state, ad blocker, the window's handle,
// keychain, coordination between commands), the command dispatcher and the set-up step (tray,
// URL delivery); then the main loop for the rest of the process's life.

#include <string>

namespace corvane {

// Runs the application as root. Never returns: the process ends through the window or tray
// (status 0) or a fatal error (status 101).
[[noreturn]] void run();

// The unprivileged side of the URL scheme: hands `url` to the running instance and returns
// the process's exit status (0 delivered, 1 not).
int forward_deep_link(const char* url);

// A start by the desktop user while an instance runs: asks it to show its window. True when it
// did (the process then ends with status 0); false when none answered.
bool show_running_instance();

// Tells a user who started the program from the desktop (no terminal to read standard error)
// why it stopped: a notification through notify-send, else an error dialog.
void tell_desktop_user(const std::string& text);

}  // namespace corvane
