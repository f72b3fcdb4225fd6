#include "desktop/session_bus.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors/os_error.hpp"

namespace corvane::desktop {

namespace {

// The raw system call changes only the calling thread's credentials (the C library's wrapper
// would change every thread's), so nothing else in the process runs as the user meanwhile.
long set_thread_euid(uid_t uid) { return ::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)); }

// GDBus does the I/O of every connection on one thread, started with the first connection and
// kept for the life of the process; a new thread takes the credentials of the thread that
// starts it. Started here, with a connection to ourselves that is dropped at once, it is root's
// like every other thread, not the user's.
void start_bus_thread_as_root() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  GSocket* socket = g_socket_new_from_fd(pair[0], nullptr);
  if (!socket) {
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  GDBusConnection* self = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_NONE,
                                                     nullptr, nullptr, nullptr);
  if (self) {
    g_dbus_connection_close_sync(self, nullptr, nullptr);
    g_object_unref(self);
  }
  g_object_unref(stream);
  g_object_unref(socket);
  ::close(pair[1]);
}

}  // namespace

Result<void> connect_session_bus_as(uid_t uid) {
  const uid_t before = ::geteuid();
  if (uid != before) start_bus_thread_as_root();
  if (uid != before && set_thread_euid(uid) != 0)
    return std::unexpected(Error::from_errno(errno, "cannot act as the desktop user"));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (uid != before && set_thread_euid(before) != 0) {
    // Never go on with the wrong identity on the main thread.
    std::abort();
  }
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
