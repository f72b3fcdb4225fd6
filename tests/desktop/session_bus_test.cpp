/*
 * Checks that a root process can reach a session bus owned by uid 65534 through
 * connect_session_bus_as and stay root afterwards. The test starts dbus-daemon as that user on a
 * socket in a temporary folder, waits until the socket accepts connections and points
 * DBUS_SESSION_BUS_ADDRESS at it. It then shows that a direct connection as root is refused, calls
 * connect_session_bus_as, and confirms that both the real and effective uid are still 0 and that
 * the default session bus answers GetId. The daemon is killed and reaped at the end.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/session_bus.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

// Whether something listens on the Unix socket at `path` (bound is not enough: a connect
// before listen() is refused).
bool listening(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path that does not fit in sun_path with its terminator counts as not listening, rather than
  // being truncated.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A session bus owned by another user, as the desktop user's is for the root process.
TEST(SessionBus, RootReachesTheUsersBusAsThatUserAndStaysRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a bus as another user";
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon missing (scripts/setup installs it)";
  const corvane::testing::TempDir tmp{"corvane-bus-test"};
  const std::string dir = tmp.path().string();
  ::chmod(dir.c_str(), 0777);
  const std::string address = "unix:path=" + dir + "/bus";
  pid_t daemon = ::fork();
  if (daemon == 0) {
    // The child exits with 3 if it cannot become 65534, or with 127 if exec fails. Either way
    // nothing ever listens, and the wait below fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", ("--address=" + address).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!corvane::testing::eventually([&] { return listening(dir + "/bus"); })) {
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    FAIL() << "dbus-daemon never listened on " << dir << "/bus";
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // As root, the user's bus turns us away.
  GError* error = nullptr;
  GDBusConnection* direct = g_dbus_connection_new_for_address_sync(
      address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_EQ(direct, nullptr);
  if (error) g_error_free(error);
  if (direct) g_object_unref(direct);

  auto r = corvane::desktop::connect_session_bus_as(65534);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getuid(), 0u);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // GetId goes to the bus daemon itself, with a 2000 ms timeout, so a reply shows that the
  // connection works end to end.
  GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  EXPECT_NE(id, nullptr);
  if (id) g_variant_unref(id);

  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
}

}  // namespace
