#include "desktop/session_bus.hpp"

#include <gio/gio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/os_error.hpp"

namespace corvane::desktop {

namespace {

// The raw system call changes only the calling thread's credentials (the C library's wrapper
// would change every thread's), so nothing else in the process runs as the user meanwhile.
long set_thread_euid(uid_t uid) { return ::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)); }

}  // namespace

std::expected<void, std::string> connect_session_bus_as(uid_t uid) {
  const uid_t before = ::geteuid();
  if (uid != before && set_thread_euid(uid) != 0)
    return std::unexpected(runtime::os_error_text("cannot act as the desktop user", errno));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (uid != before && set_thread_euid(before) != 0) {
    // Never go on with the wrong identity on the main thread.
    std::abort();
  }
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  // Kept: g_bus_get hands this same connection to every later user in the process.
  (void)bus;
  return {};
}

}  // namespace corvane::desktop
