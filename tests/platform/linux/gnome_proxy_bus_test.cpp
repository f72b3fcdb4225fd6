// The desktop proxy settings for real: a private session bus (its own dbus-daemon, a temporary
// HOME, config and runtime folder, never the real user's settings) with dconf-service activated
// on it, gsettings reading, and the ad blocker's Linux backend writing through dconf. As root the
// bus belongs to a throw-away user (uid 65534), as the desktop user's does to the root process
// of the application; otherwise to our own user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/adblock_system.hpp"
#include "platform/restore_plan.hpp"
#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The uid and gid that the private bus, its folders and the desktop user take when the tests run
// as root.
constexpr uid_t kNobody = 65534;

// Runs every request for real and keeps its command line.
class RecordingSystemRunner final : public runtime::ProcessRunner {
 public:
  // The command line is recorded under the lock, and the real run happens outside it, so
  // concurrent runs are not held up by each other.
  runtime::ProcessResult run_sync(const runtime::ProcessRequest& r) override {
    {
      std::lock_guard lk(m_);
      lines_.push_back(r.display());
    }
    return real_.run_sync(r);
  }
  runtime::StartResult start_detached(const runtime::ProcessRequest& r) override { return real_.start_detached(r); }
  // Returns a copy, so the caller can read it while other threads keep recording.
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(m_);
    lines_.clear();
  }

 private:
  runtime::SystemProcessRunner real_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Returns the first absent path in list order; SetUp skips the test and names it.
std::optional<std::string> missing_tool() {
  for (const char* p : {"/usr/bin/dbus-daemon", "/usr/bin/gsettings", "/usr/libexec/dconf-service",
                        "/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"})
    if (!fs::exists(p)) return std::string(p);
  return std::nullopt;
}

class GnomeProxyBusTest : public ::testing::Test {
 protected:
  // The folders are made and handed over before the bus starts. The bus gets the environment
  // without a bus address, which is added only once the daemon has printed its own.
  void SetUp() override {
    if (auto missing = missing_tool()) GTEST_SKIP() << "needs " << *missing << " (bash scripts/setup installs it)";
    as_root_ = ::geteuid() == 0;
    const uid_t uid = as_root_ ? kNobody : ::getuid();
    const gid_t gid = as_root_ ? kNobody : ::getgid();
    for (const char* sub : {"config", "runtime"}) fs::create_directories(home_ / sub);
    // The runtime folder is given owner-only access.
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    if (as_root_) {
      // As root, the home and its folders go to the throw-away user, so the daemon and gsettings,
      // running as that user, can write in them.
      for (const auto& p : {home_.path(), home_ / "config", home_ / "runtime"}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    }
    environment_ = {"HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                    "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(), "PATH=/usr/bin:/bin", "LANG=C"};
    start_bus(uid, gid);
    ASSERT_FALSE(address_.empty()) << "dbus-daemon printed no address";
    environment_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    user_ = runtime::RunAs{uid, gid, environment_};
    // The process's own environment is overwritten for the rest of the run.
    if (!as_root_)
      // Our own user: the backend takes the bus and folders from our environment.
      for (const auto& e : environment_) {
        const auto eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
  }

  // daemon_ stays -1 when SetUp skipped or failed before the fork, so nothing is killed then.
  // Otherwise the daemon is stopped and reaped.
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  // Starts dbus-daemon with its stdout on a pipe and reads the bus address it prints.
  void start_bus(uid_t uid, gid_t gid) {
    int out[2];
    // O_CLOEXEC keeps both ends out of the daemon. dup2 gives it stdout as a descriptor without
    // that flag, so only the write end it needs survives execve.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The copy gives envp writable char pointers that stay valid in the child until execve.
    std::vector<std::string> env = environment_;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
    daemon_ = ::fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
      ::dup2(out[1], 1);
      // The groups and the gid are dropped before the uid, since after setuid the process could no
      // longer change them. A failure exits 127, which leaves the address empty and fails SetUp.
      if (as_root_ && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(127);
      ::execve("/usr/bin/dbus-daemon", const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Bytes are read one at a time up to the first newline. With --nofork the daemon keeps the
    // pipe open, so reading to end of file would block.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }

  // As root, gsettings runs as the bus's user with that user's environment; otherwise it runs as
  // ourselves with the variables added.
  runtime::ProcessResult gsettings(std::vector<std::string> args) {
    runtime::ProcessRequest r;
    r.program = "gsettings";
    r.args = std::move(args);
    if (as_root_) r.run_as = user_;
    else r.extra_environment = environment_;
    return runtime::SystemProcessRunner().run_sync(r);
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    auto r = gsettings({"set", schema, key, value});
    // On failure the message shows gsettings' stderr, or the runner's own error when the process
    // could not run.
    ASSERT_TRUE(r && r->success()) << schema << " " << key << ": " << (r ? r->err : r.error().message());
  }
  // Every key of the proxy schemas, as gsettings prints them.
  std::string listing() {
    auto r = gsettings({"list-recursively", "org.gnome.system.proxy"});
    EXPECT_TRUE(r && r->success());
    // An empty listing stands for a failed run, which the expectation above already reports.
    return r ? r->out : "";
  }

  // The desktop user is set only as root; without it, the backend works from the process
  // environment set in SetUp.
  AdblockSystemOptions options(const fs::path& state_dir) {
    AdblockSystemOptions o;
    o.state_dir = state_dir;
    if (as_root_) o.desktop_user = user_;
    return o;
  }

  testing::TempDir home_{"corvane-bus-home"};
  testing::TempDir state_{"corvane-bus-state"};
  bool as_root_ = false;
  // -1 until the fork, so TearDown knows whether there is a daemon.
  pid_t daemon_ = -1;
  std::string address_;
  std::vector<std::string> environment_;
  runtime::RunAs user_;
};

struct Setting {
  const char* schema;
  const char* key;
  const char* value;
};

// From each starting state (ignore-hosts of the user's own in every one), on and back by each
// of the three ways the product restores: every key of the schemas reads as before.
TEST_F(GnomeProxyBusTest, OnThenBackRestoresEveryKeyExactly) {
  struct Start {
    const char* name;
    std::vector<Setting> settings;
  };
  const std::vector<Setting> ignore = {
      {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '10.0.0.0/8', '*.corp.example']"}};
  // ignore-hosts goes first in each start, before the start's own keys.
  auto with_ignore = [&](std::vector<Setting> s) {
    s.insert(s.begin(), ignore.begin(), ignore.end());
    return s;
  };
  const std::vector<Start> starts = {
      {"no proxy", with_ignore({{"org.gnome.system.proxy", "mode", "'none'"}})},
      {"manual proxy elsewhere",
       with_ignore({{"org.gnome.system.proxy.http", "host", "'10.0.0.5'"},
                    {"org.gnome.system.proxy.http", "port", "3128"},
                    {"org.gnome.system.proxy.https", "host", "'10.0.0.6'"},
                    {"org.gnome.system.proxy.https", "port", "3129"},
                    {"org.gnome.system.proxy", "use-same-proxy", "false"},
                    {"org.gnome.system.proxy", "mode", "'manual'"}})},
      {"automatic, with a URL",
       with_ignore({{"org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.example/proxy.pac'"},
                    {"org.gnome.system.proxy", "mode", "'auto'"}})},
  };
  enum class Back { disable, reset_by_next_process, guardian_plan };
  const std::pair<Back, const char*> ways[] = {{Back::disable, "disable"},
                                               {Back::reset_by_next_process, "reset by the next process"},
                                               {Back::guardian_plan, "guardian's plan"}};
  // One runner serves every case. It is cleared after each backend is made, so only the enable's
  // commands are compared.
  auto runner = std::make_shared<RecordingSystemRunner>();
  for (const auto& start : starts) {
    for (const auto& [way, way_name] : ways) {
      SCOPED_TRACE(std::string(start.name) + ", " + way_name);
      for (const auto& s : start.settings) set(s.schema, s.key, s.value);
      const std::string before = listing();
      // Confirms that the user's ignore-hosts was stored before the backend runs.
      ASSERT_NE(before.find("'*.corp.example'"), std::string::npos) << before;

      // A fresh backend for each case, on the same state folder, whose restore file must be gone
      // again by the end.
      auto system = make_adblock_system(runner, options(state_.path()));
      runner->clear();
      auto on = system->enable_proxy("127.0.0.1", 9898);
      ASSERT_TRUE(on) << on.error().describe();
      // As root, enable must leave the thread's effective uid at 0; otherwise at our own uid.
      EXPECT_EQ(::geteuid(), as_root_ ? 0u : ::getuid()) << "this thread is ourselves again";
      // Read, one change through dconf, read back: no `gsettings set` process.
      EXPECT_EQ(runner->lines(), (std::vector<std::string>{"gsettings list-recursively org.gnome.system.proxy",
                                                           "gsettings list-recursively org.gnome.system.proxy"}));
      const std::string during = listing();
      // The proxy points at us on both schemes, and the user's ignore-hosts stays as set.
      for (const char* line : {"org.gnome.system.proxy mode 'manual'", "org.gnome.system.proxy.http host '127.0.0.1'",
                               "org.gnome.system.proxy.http port 9898", "org.gnome.system.proxy.https host '127.0.0.1'",
                               "org.gnome.system.proxy.https port 9898",
                               "org.gnome.system.proxy ignore-hosts ['localhost', '10.0.0.0/8', '*.corp.example']"})
        EXPECT_NE(during.find(line), std::string::npos) << line << " in\n" << during;

      switch (way) {
        case Back::disable: {
          auto off = system->disable_proxy();
          ASSERT_TRUE(off) << off.error().describe();
          break;
        }
        case Back::reset_by_next_process: {
          // system.reset() drops the shared pointer and so the first backend, as a crash would.
          // The reset(host, port) below is the backend's own restore, run by a new instance.
          system.reset();
          auto done = make_adblock_system(runner, options(state_.path()))->reset("127.0.0.1", 9898);
          EXPECT_TRUE(done.proxy_restored);
          break;
        }
        case Back::guardian_plan: {
          system.reset();
          // The plan carries the same host, port and state folder as the backend that enabled the
          // proxy, and the desktop user only as root.
          RestorePlan plan;
          plan.proxy_host = "127.0.0.1";
          plan.proxy_port = 9898;
          plan.state_dir = state_.path();
          if (as_root_) plan.desktop_user = user_;
          auto outcome = restore_system_settings(runner, plan);
          EXPECT_TRUE(outcome.proxy_restored);
          // Each error in the outcome is reported as a failure of its own.
          for (const auto& e : outcome.errors) ADD_FAILURE() << e.describe();
          break;
        }
      }
      // The whole listing must match, so a key left changed or one written needlessly shows up.
      EXPECT_EQ(listing(), before);
      EXPECT_FALSE(fs::exists(state_ / kProxyRestoreFile));
    }
  }
}

// A change that cannot be stored is a failure, and the settings stay the user's.
TEST_F(GnomeProxyBusTest, AChangeThatCannotBeStoredFails) {
  set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.example/proxy.pac'");
  set("org.gnome.system.proxy", "mode", "'auto'");
  const std::string before = listing();
  struct Case {
    const char* name;
    std::vector<std::string> environment;  // replaces the user's environment
    const char* cause;                     // in the error's cause chain
  };
  // Replaces one variable of the bus user's environment. The key keeps its '=', so for
  // "GSETTINGS_BACKEND=memory" only entries starting "GSETTINGS_BACKEND=" are dropped before the
  // new one is added.
  auto with = [&](const std::string& entry) {
    auto env = environment_;
    const auto key = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
    env.push_back(entry);
    return env;
  };
  const std::vector<Case> cases = {
      {"no bus at the address", with("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string()),
       "cannot reach the session bus"},
      // A store other than dconf takes `gsettings set`, which exits 0 and keeps nothing here.
      {"a store that keeps nothing", with("GSETTINGS_BACKEND=memory"), "did not take"},
  };
  // Without root, options leaves desktop_user empty, so the dereference below would have nothing
  // to change.
  if (!as_root_) GTEST_SKIP() << "a desktop user with an environment of its own needs root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(state_.path());
    o.desktop_user->environment = c.environment;
    // A plain system runner, since only the outcome and the stored settings are checked here.
    auto system = make_adblock_system(std::make_shared<runtime::SystemProcessRunner>(), o);
    auto on = system->enable_proxy("127.0.0.1", 9898);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), "Cannot change the desktop's proxy settings");
    EXPECT_EQ(on.error().code(), Error::Code::io);
    EXPECT_NE(on.error().describe().find(c.cause), std::string::npos) << on.error().describe();
    // listing() still uses the unchanged environment and the real private bus, so it shows what
    // dconf actually kept.
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
}  // namespace corvane::platform
