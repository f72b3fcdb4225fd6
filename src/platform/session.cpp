/*
 * Works out which user sits at the desktop and how to reach their session. desktop_session takes
 * the uid from PKEXEC_UID or SUDO_UID, reads the account from the passwd database, then fills the
 * runtime folder and bus from /run/user for an elevated start or from the environment otherwise;
 * environment() turns the result into a child's full environment.
 */
#include "platform/session.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <vector>

namespace corvane::platform {
namespace {

// lstat, so a link never counts; the folder or socket must belong to the session's user, so one
// made by anyone else is not used.
bool owned_dir(const std::filesystem::path& p, uid_t uid) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool owned_socket(const std::filesystem::path& p, uid_t uid) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

}  // namespace

std::optional<uid_t> parse_uid(std::string_view text) {
  // At most ten digits, so the sum in v cannot overflow; signs, spaces and any other characters
  // are refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v >= std::numeric_limits<uid_t>::max()) return std::nullopt;  // (uid_t)-1 means "none"
  return static_cast<uid_t>(v);
}

std::vector<std::string> DesktopSession::environment() const {
  // Nothing of the current environment is carried over: PATH is the struct's own and LANG is
  // fixed.
  std::vector<std::string> env = {"PATH=" + path, "LANG=C.UTF-8"};
  if (!home.empty()) env.push_back("HOME=" + home.string());
  if (!user_name.empty()) {
    env.push_back("USER=" + user_name);
    env.push_back("LOGNAME=" + user_name);
  }
  auto add = [&env](const char* name, const std::optional<std::string>& value) {
    // An unset or empty value adds no variable.
    if (value && !value->empty()) env.push_back(std::string(name) + "=" + *value);
  };
  add("XDG_RUNTIME_DIR", xdg_runtime_dir);
  add("DBUS_SESSION_BUS_ADDRESS", dbus_session_bus_address);
  add("DISPLAY", display);
  add("WAYLAND_DISPLAY", wayland_display);
  add("XAUTHORITY", xauthority);
  add("XDG_CONFIG_HOME", xdg_config_home);
  add("GSETTINGS_BACKEND", gsettings_backend);
  return env;
}

DesktopSession desktop_session(const EnvLookup& env, const std::filesystem::path& run_user_root) {
  DesktopSession s;
  std::optional<uid_t> from_env;
  std::optional<gid_t> sudo_gid;
  // PKEXEC_UID wins; a malformed one falls through to SUDO_UID, and SUDO_GID is read only
  // alongside SUDO_UID.
  if (auto v = env("PKEXEC_UID")) from_env = parse_uid(*v);
  if (!from_env) {
    if (auto v = env("SUDO_UID")) {
      from_env = parse_uid(*v);
      if (auto g = env("SUDO_GID")) sudo_gid = parse_uid(*g);
    }
  }
  s.elevated = from_env.has_value();
  s.uid = from_env.value_or(::getuid());

  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(s.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    s.user_name = pw.pw_name ? pw.pw_name : "";
    s.home = pw.pw_dir ? pw.pw_dir : "";
    s.gid = pw.pw_gid;
  } else {
    // Without a passwd entry the group is SUDO_GID, else, for an elevated start, the number equal
    // to the uid, else the current real group.
    s.gid = sudo_gid.value_or(s.elevated ? static_cast<gid_t>(s.uid) : ::getgid());
  }

  auto runtime = run_user_root / std::to_string(s.uid);
  if (s.elevated) {
    // pkexec clears the environment: rebuild the user's runtime folder and bus from /run/user.
    if (owned_dir(runtime, s.uid)) {
      s.xdg_runtime_dir = runtime.string();
      if (owned_socket(runtime / "bus", s.uid)) s.dbus_session_bus_address = "unix:path=" + (runtime / "bus").string();
    }
  } else {
    // A relative HOME is ignored, leaving the passwd home.
    if (auto home = env("HOME"); home && home->starts_with('/')) s.home = *home;
    s.xdg_config_home = env("XDG_CONFIG_HOME");
    s.gsettings_backend = env("GSETTINGS_BACKEND");
    s.xdg_runtime_dir = env("XDG_RUNTIME_DIR");
    s.dbus_session_bus_address = env("DBUS_SESSION_BUS_ADDRESS");
    // Environment values win; the /run/user folder and its bus socket are only fallbacks, with the
    // same ownership checks.
    if (!s.xdg_runtime_dir && owned_dir(runtime, s.uid)) s.xdg_runtime_dir = runtime.string();
    if (!s.dbus_session_bus_address && s.xdg_runtime_dir) {
      std::filesystem::path bus = std::filesystem::path(*s.xdg_runtime_dir) / "bus";
      if (owned_socket(bus, s.uid)) s.dbus_session_bus_address = "unix:path=" + bus.string();
    }
  }
  // The display variables come from the environment in both cases.
  s.display = env("DISPLAY");
  s.wayland_display = env("WAYLAND_DISPLAY");
  s.xauthority = env("XAUTHORITY");
  return s;
}

DesktopSession desktop_session() {
  return desktop_session([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace corvane::platform
