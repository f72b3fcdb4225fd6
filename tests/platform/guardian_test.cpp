#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/guardian.hpp"
#include "platform/own_cgroup.hpp"
#include "platform/restore_plan.hpp"
#include "support/recording_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::platform;
using corvane::runtime::ProcessOutput;
using corvane::runtime::ProcessRequest;
using corvane::runtime::ProcessResult;
using corvane::runtime::RecordingProcessRunner;
using Clock = std::chrono::steady_clock;

RestorePlan sample_plan() {
  RestorePlan plan;
  plan.desktop_user = corvane::runtime::RunAs{
      1000, 1000, {"HOME=/home/a b", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus,guid=x&y=%z"}};
  plan.state_dir = "/var/lib/corvane data/adblock&x=%41\xC3\xA9\n";
  plan.mac_service = "USB 10/100/1000 LAN";
  return plan;
}

TEST(RestorePlanText, RoundTripsAndRefusesWhatItDidNotWrite) {
  RestorePlan minimal;
  for (const auto& plan : {sample_plan(), minimal}) {
    auto text = encode_restore_plan(plan);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;  // one line of the guardian's protocol
    auto back = decode_restore_plan(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, plan) << text;
  }
  const auto good = encode_restore_plan(sample_plan());
  for (std::string bad : {std::string(""), std::string("v=2&host=127.0.0.1&port=9898"),
                          std::string("v=1&host=127.0.0.1&port=98x98"), std::string("v=1&host=%zz&port=1"),
                          std::string("v=1&host=a%4&port=1"), std::string("v=1&port=1"), good + "&uid=12a",
                          good + "&novalue"})
    EXPECT_FALSE(decode_restore_plan(bad)) << bad;
}

// A stand-in for the application: a child process that starts the guardian (with a restore
// that records the plan and the time to a file), arms it, reports the guardian's pid, then
// does what the case says. The test process adopts the orphaned guardian to wait for it.
struct App {
  pid_t pid = -1;
  pid_t guardian = -1;
};

enum class Then { Wait, DisarmThenWait, Exit, Abort, Detached };

// `cgroup`: a cgroup v2 folder the application moves itself into first.
App start_app(const std::filesystem::path& record, Then then, const std::filesystem::path& cgroup = {}) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::setpgid(0, 0);
    if (!cgroup.empty()) {
      std::ofstream procs(cgroup / "cgroup.procs");
      if (!(procs << "0" << std::flush)) ::_exit(6);
    }
    auto g = Guardian::start([record](const RestorePlan& plan) {
      const auto at = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
      std::ofstream(record) << encode_restore_plan(plan) << "\n" << at << "\n";
    });
    if (!g || !(*g)->arm(sample_plan())) ::_exit(3);
    if (then == Then::DisarmThenWait && !(*g)->disarm()) ::_exit(4);
    if (then == Then::Detached) {
      // The program's helper outlives us; it must not hold the test's output open as well.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      corvane::runtime::SystemProcessRunner runner;
      ProcessRequest sleeper;
      sleeper.program = "sleep";
      sleeper.args = {"12"};
      if (!runner.start_detached(sleeper)) ::_exit(5);
    }
    const pid_t gp = (*g)->pid();
    (void)!::write(ready[1], &gp, sizeof gp);
    if (then == Then::Exit) ::_exit(0);  // Quit: no destructor runs
    if (then == Then::Abort) std::terminate();
    for (;;) ::pause();
  }
  ::close(ready[1]);
  App app{pid, -1};
  EXPECT_EQ(::read(ready[0], &app.guardian, sizeof app.guardian), static_cast<ssize_t>(sizeof app.guardian));
  ::close(ready[0]);
  return app;
}

// Waits for the guardian to end; its restore is done by then. `status`: how it ended.
bool guardian_ended(pid_t guardian, int* status = nullptr) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    int st;
    if (::waitpid(guardian, &st, WNOHANG) == guardian) {
      if (status) *status = st;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(Guardian, RestoresWhenTheApplicationEndsWhileOn) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    Then then;
    int signal;  // sent to the application (0: none)
    bool whole_group;  // sent to the application's whole process group instead
    bool restores;
  };
  const std::vector<Case> cases = {
      {"kill -9", Then::Wait, SIGKILL, false, true},
      {"kill -9 to the process group", Then::Wait, SIGKILL, true, true},
      {"SIGINT to the process group", Then::Wait, SIGINT, true, true},
      {"SIGTERM", Then::Wait, SIGTERM, false, true},
      {"terminate", Then::Abort, 0, false, true},
      {"plain exit (Quit)", Then::Exit, 0, false, true},
      {"kill -9 while a detached program runs", Then::Detached, SIGKILL, false, true},
      {"kill -9 after off", Then::DisarmThenWait, SIGKILL, false, false},
  };
  for (const auto& c : cases) {
    corvane::testing::TempDir dir{"corvane-guardian"};
    const auto record = dir / "restored";
    auto app = start_app(record, c.then);
    ASSERT_GT(app.guardian, 0) << c.name;
    // Signals meant for the application never stop the guardian first.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::kill(app.guardian, sig);
    const auto killed = Clock::now();
    if (c.whole_group) ::killpg(app.pid, c.signal);
    else if (c.signal) ::kill(app.pid, c.signal);
    int st;
    ASSERT_EQ(::waitpid(app.pid, &st, 0), app.pid) << c.name;
    ASSERT_TRUE(guardian_ended(app.guardian)) << c.name;
    const auto ended = Clock::now();
    std::ifstream in(record);
    std::string plan_text;
    long long at = 0;
    const bool restored = static_cast<bool>(std::getline(in, plan_text) >> at);
    EXPECT_EQ(restored, c.restores) << c.name;
    if (!c.restores) continue;
    EXPECT_EQ(decode_restore_plan(plan_text), sample_plan()) << c.name;
    const auto ms = std::chrono::duration<double, std::milli>(ended - killed).count();
    std::printf("%-40s death -> restored and guardian gone: %.1f ms\n", c.name, ms);
    EXPECT_LT(ms, 5000) << c.name;  // a pipe end held by the sleeper's helper would take 12 s
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The cgroup v2 path of a process ("0::<path>" in its /proc/<pid>/cgroup).
std::filesystem::path cgroup_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

// A cgroup folder removed once its last process is reaped (the kernel may take a moment to
// see it empty).
void remove_cgroup(const std::filesystem::path& folder) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (::rmdir(folder.c_str()) != 0 && errno == EBUSY && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A fresh cgroup for the application stand-in, under the test's own, stopped as a whole with
// cgroup.kill (as stopping a systemd scope or a group out-of-memory kill does). It and the
// guardian's cgroup beside it are removed at the end. `unavailable` says why there is none.
struct AppCgroup {
  AppCgroup() {
    const auto own = own_cgroup_folder();
    if (!own) {
      unavailable = "no cgroup v2 hierarchy is mounted here";
      return;
    }
    const auto made = *own / ("corvane-test-app-" + std::to_string(::getpid()));
    if (::mkdir(made.c_str(), 0755) != 0) {
      unavailable = "cannot create a cgroup under " + own->string() + ": " + std::strerror(errno);
      return;
    }
    folder = made;
    if (!std::filesystem::exists(folder / "cgroup.kill")) unavailable = "this kernel has no cgroup.kill (Linux 5.14 on)";
  }
  ~AppCgroup() {
    if (!guardian_folder.empty()) remove_cgroup(guardian_folder);
    if (!folder.empty()) remove_cgroup(folder);
  }
  AppCgroup(const AppCgroup&) = delete;
  AppCgroup& operator=(const AppCgroup&) = delete;

  // The application's and the guardian's cgroups differ, the guardian's beside the other.
  void expect_apart(pid_t app, pid_t guardian) {
    const auto app_cgroup = cgroup_of(app), guardian_cgroup = cgroup_of(guardian);
    EXPECT_EQ(app_cgroup.filename(), folder.filename());
    EXPECT_NE(guardian_cgroup, app_cgroup);
    if (guardian_cgroup != app_cgroup && guardian_cgroup.parent_path() == app_cgroup.parent_path())
      guardian_folder = folder.parent_path() / guardian_cgroup.filename();
  }
  bool kill() const {
    std::ofstream out(folder / "cgroup.kill");
    return static_cast<bool>(out << "1" << std::flush);
  }

  std::filesystem::path folder;
  std::filesystem::path guardian_folder;
  std::string unavailable;
};

// Guardians that the other tests start move to cgroups beside the test's own (unless it is the
// hierarchy's root); those left empty are removed when the tests are done.
class RemoveGuardianCgroups final : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto own = own_cgroup_folder();
    if (!own || cgroup_of(::getpid()) == "/") return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(own->parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("corvane-guardian-")) ::rmdir(it->path().c_str());
  }
};
const auto* const kRemoveGuardianCgroups = ::testing::AddGlobalTestEnvironment(new RemoveGuardianCgroups);

// A session of its own does not save the guardian from a stop of the application's cgroup; a
// cgroup of its own does, and it restores.
TEST(Guardian, OutlivesAKillOfTheApplicationsCgroup) {
  AppCgroup group;
  if (!group.unavailable.empty()) GTEST_SKIP() << group.unavailable;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  corvane::testing::TempDir dir{"corvane-guardian-cgroup"};
  const auto record = dir / "restored";
  auto app = start_app(record, Then::Wait, group.folder);
  ASSERT_GT(app.guardian, 0);
  group.expect_apart(app.pid, app.guardian);
  ASSERT_TRUE(group.kill());
  int st;
  ASSERT_EQ(::waitpid(app.pid, &st, 0), app.pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  int guardian_status = 0;
  ASSERT_TRUE(guardian_ended(app.guardian, &guardian_status));
  EXPECT_TRUE(WIFEXITED(guardian_status) && WEXITSTATUS(guardian_status) == 0)
      << "the guardian was killed with the application's cgroup (status " << guardian_status << ")";
  std::ifstream in(record);
  std::string plan_text;
  ASSERT_TRUE(std::getline(in, plan_text)) << "nothing was restored";
  EXPECT_EQ(decode_restore_plan(plan_text), sample_plan());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Guardian, IsForkedOnlyWhileOneThreadRuns) {
  ASSERT_EQ(Guardian::thread_count(), 1);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread other([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  });
  EXPECT_EQ(Guardian::thread_count(), 2);
  auto refused = Guardian::start([](const RestorePlan&) {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("2 running"), std::string::npos) << refused.error().describe();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  other.join();
  // A joined thread can still be listed by the kernel for a moment after join() returns.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (Guardian::thread_count() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(Guardian::thread_count(), 1);

  // One thread again: it starts, and an object that goes away while off ends it without a restore.
  bool restored = false;
  auto g = Guardian::start([&](const RestorePlan&) { restored = true; });
  ASSERT_TRUE(g) << g.error().describe();
  ASSERT_TRUE((*g)->arm(sample_plan()));
  ASSERT_TRUE((*g)->disarm());
  const pid_t pid = (*g)->pid();
  g->reset();
  EXPECT_NE(::kill(pid, 0), 0);  // reaped by the destructor
}

// Where the application finds the guardian program: beside itself (the build tree), else in
// ../libexec/corvane (an install); only a file that nobody else may change, since it runs it
// as root.
TEST(GuardianProgram, IsFoundBesideTheApplicationOrInLibexec) {
  namespace fs = std::filesystem;
  struct File {
    const char* where;  // "beside" or "libexec"
    mode_t mode;        // 0: a folder of that name
    uid_t owner;        // changed only when running as root
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* found;  // "beside", "libexec" or nullptr
    bool needs_root;
  };
  const uid_t other = 65534;
  const std::vector<Case> cases = {
      {"beside", {{"beside", 0755, 0}}, "beside", false},
      {"in libexec", {{"libexec", 0755, 0}}, "libexec", false},
      {"both: beside first", {{"beside", 0755, 0}, {"libexec", 0755, 0}}, "beside", false},
      {"beside writable by the group", {{"beside", 0775, 0}, {"libexec", 0755, 0}}, "libexec", false},
      {"writable by anyone", {{"beside", 0757, 0}}, nullptr, false},
      {"not executable", {{"beside", 0644, 0}}, nullptr, false},
      {"a folder of that name", {{"beside", 0, 0}}, nullptr, false},
      {"nothing", {}, nullptr, false},
      {"owned by someone else", {{"beside", 0755, other}, {"libexec", 0755, 0}}, "libexec", true},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    if (c.needs_root && !root) {
      std::printf("skipped '%s': changing a file's owner needs root\n", c.name);
      continue;
    }
    corvane::testing::TempDir dir{"corvane-guardian-find"};
    const fs::path bin = dir / "bin", libexec = dir / "libexec" / "corvane";
    fs::create_directories(bin);
    fs::create_directories(libexec);
    const fs::path exe = bin / "corvane";
    corvane::testing::write_file(exe, "");
    const auto place = [&](const char* where) { return (std::string(where) == "beside" ? bin : libexec) / Guardian::kProgramName; };
    for (const auto& f : c.files) {
      const fs::path p = place(f.where);
      if (f.mode == 0) {
        fs::create_directory(p);
        continue;
      }
      corvane::testing::write_file(p, "#!/bin/sh\n");
      ASSERT_EQ(::chmod(p.c_str(), f.mode), 0) << c.name;
      if (root && f.owner != 0) {
        ASSERT_EQ(::chown(p.c_str(), f.owner, f.owner), 0) << c.name;
      }
    }
    const auto found = Guardian::guardian_program(exe);
    if (!c.found) {
      EXPECT_FALSE(found) << c.name << ": " << found->string();
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_TRUE(fs::equivalent(*found, place(c.found))) << c.name << ": " << found->string();
  }
  // A path that is not absolute never leads to a lookup in the working folder.
  EXPECT_FALSE(Guardian::guardian_program("corvane"));

  // The guardian program becomes the restore program beside it, under the same rules.
  corvane::testing::TempDir dir{"corvane-restore-find"};
  const auto guardian = dir / Guardian::kProgramName, restore = dir / Guardian::kRestoreProgramName;
  EXPECT_FALSE(Guardian::restore_program(guardian)) << "none there";
  corvane::testing::write_file(restore, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(restore.c_str(), 0775), 0);
  EXPECT_FALSE(Guardian::restore_program(guardian)) << "writable by the group";
  ASSERT_EQ(::chmod(restore.c_str(), 0755), 0);
  ASSERT_TRUE(Guardian::restore_program(guardian));
  EXPECT_EQ(*Guardian::restore_program(guardian), restore);
  EXPECT_FALSE(Guardian::restore_program(Guardian::kProgramName));
}

// The libraries a process has mapped, once it waits on its pipe (its loader is done by then).
std::string mappings_while_waiting(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until && !corvane::testing::read_file(proc + "/wchan").ends_with("pipe_read"))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return corvane::testing::read_file(proc + "/maps");
}

// The guardian program, started as the application starts it, restores after a kill -9 of the
// application, or a stop of its whole cgroup, by becoming the restore program beside it: the QUIC block goes (a stand-in nft in
// its PATH records what it was asked). Nothing is restored after an "off"; without the restore
// program it says so and ends. While it waits it holds none of the libraries the restore needs.
TEST(GuardianProgram, RestoresAfterTheApplicationIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    bool off_first;
    bool restore_program_beside;
    bool restores;
    bool cgroup_kill = false;  // the application's whole cgroup is stopped instead (AppCgroup)
  };
  const std::vector<Case> cases = {
      {"on", false, true, true},
      {"off first", true, true, false},
      {"no restore program", false, false, false},
      {"cgroup.kill of the application's cgroup", false, true, true, true},
  };
  for (const auto& c : cases) {
    std::optional<AppCgroup> group;
    if (c.cgroup_kill) {
      group.emplace();
      if (!group->unavailable.empty()) {
        std::printf("skipped '%s': %s\n", c.name, group->unavailable.c_str());
        continue;
      }
    }
    corvane::testing::TempDir dir{"corvane-guardian-program"};
    const auto tools = dir / "tools", record = dir / "nft-calls", log = dir / "stderr";
    std::filesystem::create_directories(tools);
    for (const char* tool : {"nft", "gsettings"}) {
      corvane::testing::write_file(tools / tool, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + record.string() + "'\n");
      ASSERT_EQ(::chmod((tools / tool).c_str(), 0755), 0);
    }
    std::filesystem::path program = CORVANE_GUARDIAN_PROGRAM;
    if (!c.restore_program_beside) {
      program = dir / Guardian::kProgramName;
      std::filesystem::copy_file(CORVANE_GUARDIAN_PROGRAM, program);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t app = ::fork();
    if (app == 0) {
      ::close(ready[0]);
      if (group) {
        std::ofstream procs(group->folder / "cgroup.procs");
        if (!(procs << "0" << std::flush)) ::_exit(6);
      }
      ::setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      auto g = Guardian::start_program(program);
      RestorePlan plan;
      plan.state_dir = dir / "adblock";
      pid_t guardian = g && (*g)->arm(plan) && (c.off_first ? bool((*g)->disarm()) : true) ? (*g)->pid() : -1;
      if (::write(ready[1], &guardian, sizeof guardian) != sizeof guardian) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    pid_t guardian = -1;
    ASSERT_EQ(::read(ready[0], &guardian, sizeof guardian), static_cast<ssize_t>(sizeof guardian));
    ::close(ready[0]);
    ASSERT_GT(guardian, 0) << c.name << ": the guardian program did not start";
    char exe[4096] = {};
    const ssize_t n = ::readlink(("/proc/" + std::to_string(guardian) + "/exe").c_str(), exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::filesystem::path(exe).filename(), Guardian::kProgramName);
    const std::string maps = mappings_while_waiting(guardian);
    EXPECT_NE(maps.find("libc.so"), std::string::npos) << maps;
    for (const char* library : {"libgio-2.0", "libgobject-2.0", "libglib-2.0"})
      EXPECT_EQ(maps.find(library), std::string::npos) << c.name << ": " << library << " mapped while waiting";
    if (group) {
      group->expect_apart(app, guardian);
      ASSERT_TRUE(group->kill()) << c.name;
    } else {
      ::kill(app, SIGKILL);
    }
    int st;
    ASSERT_EQ(::waitpid(app, &st, 0), app);
    ASSERT_TRUE(guardian_ended(guardian)) << c.name;
    const std::string calls = corvane::testing::read_file(record);
    const std::string said = corvane::testing::read_file(log);
    if (c.restores) {
      EXPECT_NE(calls.find("nft list table inet corvane_quic"), std::string::npos) << calls;
      EXPECT_NE(calls.find("nft delete table inet corvane_quic"), std::string::npos) << calls;
      EXPECT_NE(said.find("settings restored after the application ended"), std::string::npos) << said;
    } else {
      EXPECT_EQ(calls, "") << c.name << ": nothing restored";
    }
    if (!c.restore_program_beside) {
      EXPECT_NE(said.find(std::string("no ") + Guardian::kRestoreProgramName + " beside"), std::string::npos) << said;
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
