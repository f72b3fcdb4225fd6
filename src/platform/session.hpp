#pragma once
// The desktop user and their session. The process runs as root; things that belong to the person at
// the screen (their web-proxy settings, their browser's certificate store, opening a URL, the
// tray on their session bus) are done as that user, in that user's session.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

struct DesktopSession {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user_name;            // empty when the passwd database has no entry
  std::filesystem::path home;       // empty when unknown
  bool elevated = false;            // rebuilt from PKEXEC_UID / SUDO_UID
  std::optional<std::string> xdg_runtime_dir;           // "/run/user/{uid}"
  std::optional<std::string> dbus_session_bus_address;  // "unix:path=/run/user/{uid}/bus"
  std::optional<std::string> display;                   // X11 display, e.g. ":0"
  std::optional<std::string> wayland_display;
  std::optional<std::string> xauthority;
  // Where the user's settings are kept, for a start that is the user's own process: their
  // environment names it (a demo or test run keeps its settings in a throw-away folder). An
  // elevated start knows only the account's home, and these stay empty.
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> gsettings_backend;
  std::string path = "/usr/local/bin:/usr/bin:/bin";  // PATH of programs started for the user

  // The whole environment of a program started for this user (nothing of root's is inherited):
  // PATH, LANG, HOME, USER and LOGNAME, the session's runtime folder, bus and display, and where
  // its settings are kept, as far as they are known.
  std::vector<std::string> environment() const;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The user from PKEXEC_UID, else SUDO_UID (digits only), else the current real user. For an
// elevated start the runtime folder and bus are rebuilt from /run/user/{uid} when they exist
// and belong to that user, and the home is the account's; DISPLAY, WAYLAND_DISPLAY and
// XAUTHORITY are taken from the environment (the polkit action keeps them). Otherwise the
// process is the user's own: an absolute HOME, XDG_CONFIG_HOME and GSETTINGS_BACKEND of its
// environment are the user's, so their settings are changed where they read them.
DesktopSession desktop_session();
DesktopSession desktop_session(const EnvLookup& env, const std::filesystem::path& run_user_root = "/run/user");

// Strict decimal uid ("1000"); none for anything else, (uid_t)-1 included.
std::optional<uid_t> parse_uid(std::string_view text);

}  // namespace corvane::platform
