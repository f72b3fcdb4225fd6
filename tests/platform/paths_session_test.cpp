// Private folders and the desktop user's session.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <cstring>
#include <map>

#include "errors/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/session.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corvane::platform;

namespace {

// Each test gets a fresh temporary folder. `tmp` is declared before `root`, so `root` is copied
// from an already constructed `TempDir`.
class TempRoot : public ::testing::Test {
 protected:
  corvane::testing::TempDir tmp{"corvane-platform-test"};
  const fs::path root = tmp.path();
  // Uses `lstat`, so a symbolic link reports its own mode and not its target's. The mask 07777
  // keeps the permission bits plus the setuid, setgid and sticky bits. If `lstat` fails, the test
  // records a failure and the zero-initialised `st` yields 0.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

// Gives an empty string when the uid has no account entry or the entry has no home.
std::string passwd_home(uid_t uid) {
  passwd* pw = getpwuid(uid);
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// The map is captured by value, so the lookup outlives its argument. A missing name yields
// `nullopt`, which is distinct from a variable set to an empty value.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST_F(TempRoot, PrivateFoldersAreCreatedAndChecked) {
  auto dir = root / "a" / "b" / "corvane";
  // `ensure_private_dir` creates the missing parents `a` and `b` as well as the final folder. Only
  // the final folder gets 0700.
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // The lambda reads the umask by setting it to 0 and then restoring it. Parents come out as 0755
  // minus the umask: with umask 022 that is 0755, and with umask 027 it is 0750.
  EXPECT_EQ(mode_of(root / "a" / "b"), 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  ASSERT_TRUE(ensure_private_dir(dir)) << "an existing safe folder is fine";

  // Making the folder group-writable (0775) turns a second `ensure` into a refusal. The message
  // names the path.
  fs::permissions(dir, fs::perms(0775));
  EXPECT_EQ(ensure_private_dir(dir).error().message(), dir.string() + " is writable by other users");
  fs::permissions(dir, fs::perms(0755));
  // Unlike `ensure_private_dir`, `check_private_dir` only inspects the folder. A 0755 folder
  // passes because only write access by others is refused.
  EXPECT_TRUE(check_private_dir(dir)) << "readable by others is not a refusal";

  // The link's target is an acceptable private folder, yet the link itself is refused.
  fs::create_symlink(dir, root / "link");
  EXPECT_EQ(check_private_dir(root / "link").error().message(), (root / "link").string() + " is a symbolic link");
  std::ofstream(root / "file") << "x";
  EXPECT_EQ(ensure_private_dir(root / "file").error().message(), (root / "file").string() + " is not a directory");
  // Creating a folder under a regular file fails in the OS call. The error keeps both `errno` and
  // the text form that `os_error_text` produces.
  const auto under_a_file = ensure_private_dir(root / "file" / "sub");
  ASSERT_FALSE(under_a_file);
  EXPECT_EQ(under_a_file.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(under_a_file.error().os_errno(), ENOTDIR);
}

// TMPDIR points at the fixture's folder, so the fallback folders are made there. It is unset
// straight after the two calls, before any ASSERT can end the test and leave it set for later
// tests.
TEST_F(TempRoot, FallbackFoldersAreFreshAndPrivate) {
  setenv("TMPDIR", root.c_str(), 1);
  auto a = make_private_temp_dir("corvane-fallback");
  auto b = make_private_temp_dir("corvane-fallback");
  unsetenv("TMPDIR");
  ASSERT_TRUE(a && b);
  // Two calls with the same prefix give two different folders. Each name is the prefix plus a dash
  // and a suffix.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), root);
  EXPECT_TRUE(a->filename().string().starts_with("corvane-fallback-"));
  EXPECT_EQ(mode_of(*a), 0700u);
}

TEST(OsErrorText, RustLikeForm) {
  // The text is the `strerror` wording followed by "(os error N)". The function takes either a raw
  // `errno` or a `std::error_code`.
  EXPECT_EQ(corvane::errors::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(corvane::errors::os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
}

TEST(ParseUid, OnlyPlainDecimals) {
  EXPECT_EQ(parse_uid("1000"), 1000u);
  EXPECT_EQ(parse_uid("0"), 0u);
  // Only unsigned decimal digits are accepted. Signs, spaces, exponents, a hex prefix and any
  // trailing letter are refused. So is 4294967295, the largest 32-bit value, and 99999999999,
  // which does not fit in 32 bits.
  for (const char* bad : {"", "-1", "+5", "10 ", " 10", "1e3", "0x10", "4294967295", "99999999999", "12a"})
    EXPECT_FALSE(parse_uid(bad)) << bad;
}

TEST_F(TempRoot, DesktopSessionFromElevationVariables) {
  passwd* nobody = getpwnam("nobody");
  // The test stands in the `nobody` account for the desktop user. Changing ownership to that
  // account requires root, so the test is skipped otherwise.
  if (!nobody) GTEST_SKIP() << "this machine has no 'nobody' user to stand in for the desktop user";
  if (geteuid() != 0) GTEST_SKIP() << "building another user's runtime folder needs root";
  const uid_t uid = nobody->pw_uid;
  const std::string name = nobody->pw_name;
  const std::string home = nobody->pw_dir;

  // The user's runtime folder and session bus, as the session manager leaves them.
  auto runtime = root / std::to_string(uid);
  // `desktop_session` looks for the user's runtime folder as `root/<uid>`. The folder is handed to
  // the user, as the session manager would leave it.
  fs::create_directories(runtime);
  ASSERT_EQ(chown(runtime.c_str(), uid, nobody->pw_gid), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string bus = (runtime / "bus").string();
  // `addr` is zero-filled, so requiring the path to be strictly shorter than `sun_path` leaves
  // room for the terminating NUL.
  ASSERT_LT(bus.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, bus.c_str(), bus.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket file stays in the folder after `close`. Its ownership is then given to the user so
  // the bus looks like the user's.
  close(sock);
  ASSERT_EQ(chown(bus.c_str(), uid, nobody->pw_gid), 0);

  // Root's own home and settings (pkexec keeps none of these, sudo may) are never the user's.
  auto s = desktop_session(env_of({{"PKEXEC_UID", std::to_string(uid)}, {"DISPLAY", ":1"},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/root/bus"}, {"HOME", "/root"},
                                   {"XDG_CONFIG_HOME", "/root/.config"}, {"GSETTINGS_BACKEND", "keyfile"}}),
                           root);
  // The user comes from `PKEXEC_UID`. Gid, name and home come from the account entry, not from
  // `HOME=/root`. The bus address is built from the runtime folder's socket, and the inherited one
  // is dropped. `DISPLAY` is carried over, while `XDG_CONFIG_HOME` and `GSETTINGS_BACKEND` are
  // dropped when elevated.
  EXPECT_TRUE(s.elevated);
  EXPECT_EQ(s.uid, uid);
  EXPECT_EQ(s.gid, nobody->pw_gid);
  EXPECT_EQ(s.user_name, name);
  EXPECT_EQ(s.home, home);
  EXPECT_EQ(s.xdg_runtime_dir, runtime.string());
  EXPECT_EQ(s.dbus_session_bus_address, "unix:path=" + bus) << "root's own bus is never used for the user";
  EXPECT_EQ(s.display, ":1");
  EXPECT_FALSE(s.xdg_config_home);
  EXPECT_FALSE(s.gsettings_backend);

  // SUDO_UID when pkexec's variable is absent or not a number.
  auto sudo = desktop_session(env_of({{"PKEXEC_UID", "12a"}, {"SUDO_UID", std::to_string(uid)}}), root);
  // "12a" fails `parse_uid`, so the uid is taken from `SUDO_UID` instead.
  EXPECT_TRUE(sudo.elevated);
  EXPECT_EQ(sudo.uid, uid);

  // A runtime folder that belongs to someone else is not the user's.
  ASSERT_EQ(chown(runtime.c_str(), 0, 0), 0);
  // With the runtime folder now owned by root, neither the folder nor the bus inside it is
  // reported.
  auto foreign = desktop_session(env_of({{"PKEXEC_UID", std::to_string(uid)}}), root);
  EXPECT_FALSE(foreign.xdg_runtime_dir);
  EXPECT_FALSE(foreign.dbus_session_bus_address);

  // Started as the user's own process (the demo's root in a throw-away home): the settings go
  // where its environment says, not into the account's home.
  auto plain = desktop_session(env_of({{"XDG_RUNTIME_DIR", "/run/user/0"}, {"HOME", "/tmp/demo/home"},
                                       {"XDG_CONFIG_HOME", "/tmp/demo/config"}, {"GSETTINGS_BACKEND", "keyfile"}}),
                               root);
  // With no `PKEXEC_UID` or `SUDO_UID`, the session is the current process's own. Its environment
  // values are taken as given, without the ownership check.
  EXPECT_FALSE(plain.elevated);
  EXPECT_EQ(plain.uid, getuid());
  EXPECT_EQ(plain.xdg_runtime_dir, "/run/user/0");
  EXPECT_EQ(plain.home, "/tmp/demo/home");
  EXPECT_EQ(plain.xdg_config_home, "/tmp/demo/config");
  EXPECT_EQ(plain.gsettings_backend, "keyfile");
  // A relative HOME is no home: the account's stays.
  auto relative = desktop_session(env_of({{"HOME", "demo/home"}}), root);
  // A relative `HOME` is ignored, and the home comes from the account entry of the current uid.
  EXPECT_EQ(relative.home, passwd_home(getuid()));
}

// A program started for the desktop user gets exactly this environment, whoever starts it.
TEST(DesktopSession, EnvironmentOfProgramsStartedForTheUser) {
  DesktopSession full;
  full.uid = 1000;
  full.user_name = "alice";
  full.home = "/home/alice";
  full.xdg_runtime_dir = "/run/user/1000";
  full.dbus_session_bus_address = "unix:path=/run/user/1000/bus";
  full.display = ":0";
  full.wayland_display = "wayland-0";
  full.xauthority = "/run/user/1000/xauth";
  full.xdg_config_home = "/home/alice/.cfg";
  full.gsettings_backend = "keyfile";
  // The order is fixed: `PATH` and `LANG` first, then `HOME`, `USER`, `LOGNAME` and each session
  // field that is set. `USER` and `LOGNAME` both come from `user_name`.
  EXPECT_EQ(full.environment(),
            (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/home/alice",
                                      "USER=alice", "LOGNAME=alice", "XDG_RUNTIME_DIR=/run/user/1000",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "DISPLAY=:0",
                                      "WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/run/user/1000/xauth",
                                      "XDG_CONFIG_HOME=/home/alice/.cfg", "GSETTINGS_BACKEND=keyfile"}));

  // A user without an account entry or a session: nothing is made up, and nothing of ours leaks.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/root/bus", 1);
  DesktopSession bare;
  bare.uid = 4242;
  bare.display = "";
  // Unset fields and the empty display give no entries. The process's own
  // `DBUS_SESSION_BUS_ADDRESS`, set just above, does not appear, so `environment()` does not
  // inherit from the caller.
  EXPECT_EQ(bare.environment(), (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"}));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
