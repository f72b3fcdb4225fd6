#pragma once
// Telling a user who started the program from the desktop why it stopped.
#include <string>

namespace corvane::app {

// There is no terminal to read standard error: a notification through notify-send, else an
// error dialog. Nothing when no display is set or standard error is a terminal.
void tell_desktop_user(const std::string& text);

}  // namespace corvane::app
