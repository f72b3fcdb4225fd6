/*
 * Shows a message to a desktop user who has no terminal to read standard error. It first tries a
 * critical notification through notify-send, and falls back to an error dialog when that cannot
 * run or fails.
 */
#include "app/notice.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "desktop/desktop.hpp"
#include "runtime/process.hpp"

namespace corvane::app {

void tell_desktop_user(const std::string& text) {
  const bool display = (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) ||
                       (std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY"));
  if (!display || ::isatty(STDERR_FILENO)) return;
  runtime::ProcessRequest notify;
  notify.program = "notify-send";
  notify.args = {"--app-name=Corvane", "--urgency=critical", "Corvane", text};
  notify.timeout = std::chrono::seconds(5);
  // The display and session-bus variables are passed on so that notify-send reaches the user's
  // desktop session.
  for (const char* key : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (const char* v = std::getenv(key); v && *v) notify.extra_environment.push_back(std::string(key) + "=" + v);
  }
  runtime::SystemProcessRunner runner;
  if (auto shown = runner.run_sync(notify); shown && shown->success()) return;
  (void)desktop::show_error_dialog(text);
}

}  // namespace corvane::app
