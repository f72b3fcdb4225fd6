#include "platform/user_bus.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace corvane::platform {
namespace {

// The raw system call changes only the calling thread's credentials (the C library's wrapper
// would change every thread's).
long set_thread_euid(uid_t uid) { return ::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)); }

// A connection to ourselves, dropped at once: it starts GDBus's I/O thread as we are.
void start_bus_thread_as_ourselves() {
  static std::once_flag once;
  std::call_once(once, [] {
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
  });
}

}  // namespace

Result<void> run_as_bus_user(uid_t uid, const std::function<void()>& connect) {
  const uid_t before = ::geteuid();
  if (uid == before) {
    connect();
    return {};
  }
  start_bus_thread_as_ourselves();
  if (set_thread_euid(uid) != 0)
    return std::unexpected(Error::from_errno(errno, "cannot act as the desktop user"));
  connect();
  // Never go on with the wrong identity on a thread of ours.
  if (set_thread_euid(before) != 0) std::abort();
  return {};
}

}  // namespace corvane::platform
