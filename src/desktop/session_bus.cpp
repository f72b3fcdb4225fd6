#include "desktop/session_bus.hpp"

#include <gio/gio.h>

#include <string>

#include "platform/user_bus.hpp"

namespace corvane::desktop {

Result<void> connect_session_bus_as(uid_t uid) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  auto made = platform::run_as_bus_user(uid, [&] { bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error); });
  if (!made) return made;
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return std::unexpected(Error(Error::Code::unsupported, why));
  }
  // Held for the life of the process: g_bus_get hands this same connection to every later user
  // (GTK, WebKit, the tray) only while someone holds it.
  static GDBusConnection* const held = bus;
  (void)held;
  return {};
}

}  // namespace corvane::desktop
