#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop/session_bus.hpp"
#include "support/temp_dir.hpp"

namespace {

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
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", ("--address=" + address).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100 && !std::filesystem::exists(dir + "/bus"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  EXPECT_NE(id, nullptr);
  if (id) g_variant_unref(id);

  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
}

}  // namespace
