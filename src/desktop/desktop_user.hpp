#pragma once
// The person at the desktop: the root process acts for this user whenever it touches the
// user's session (opening a browser or a file, the URL socket, the tray on the session bus).
#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::desktop {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string runtime_dir;  // XDG_RUNTIME_DIR
  std::string display;      // DISPLAY
  std::string xauthority;   // XAUTHORITY
  std::string wayland_display;
  std::string bus_address;  // DBUS_SESSION_BUS_ADDRESS
  std::string path = "/usr/local/bin:/usr/bin:/bin";  // PATH for programs started for the user

  // The environment a program started for this user gets (nothing else is inherited).
  std::vector<std::string> environment() const;
};

}  // namespace corvane::desktop
