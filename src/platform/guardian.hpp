#pragma once
// The guardian: a small child process that puts the system's settings back when this process
// dies while the ad blocker is on — kill -9, a fatal signal, std::terminate, or a plain exit
// (Quit ends the process without switching the ad blocker off). No code of a dying process
// runs in those cases; the kernel closing its descriptors does, and that is what the guardian
// waits for.
//
// The application's guardian is a program of its own, corvane-guardian (tools/guardian): it links
// only what waiting needs, so it starts in a few milliseconds and a few MiB, where the
// application with the web view loads some two hundred libraries. The restore itself needs GIO
// (the proxy keys go to dconf over the desktop user's session bus), ten libraries that would
// stay mapped for the whole wait to serve a restore that runs, if ever, once at the end; so at
// the end the guardian program becomes corvane-restore (an exec, same process), which links
// them and restores at once (restore_in_program).
//
// The guardian program is started with exec, not forked: a process linked with the web view
// already runs a thread of the web engine's allocator before main() (a library's initialiser
// starts it), and a fork without exec would copy only the calling thread, with any lock another
// thread held. Where the program is not installed beside
// the running one, the running program itself is started again instead, its main() handing over
// to run_if_requested at once. start() forks, for tests whose process has one thread. The
// guardian keeps only the read end of a pipe (and standard error for one line of log); our
// write end is close-on-exec, so no program we start holds it. It runs in a session (and so a
// process group) of its own: a kill -9 of the application's whole group must not take it down
// too. It also ignores SIGINT, SIGTERM and SIGHUP sent to it alone. Before start() and
// start_program() return it is moved to a cgroup of its own (platform/own_cgroup.hpp), so a stop
// of the application's cgroup spares it too; where that cannot be done it stays (logged).
//
// Protocol, one line per message on the pipe:
//   "on <plan>\n"  the ad blocker is on; <plan> is encode_restore_plan's text
//   "off\n"        the settings are restored already (send it only after that)
// At end of file: while "on", the guardian runs the restore with the last plan, then exits;
// otherwise it just exits. A second "on" replaces the plan.
//
// The service's use: `guardian->arm(plan)` right after it changed the system (the plan holds
// what point_gnome_proxy_at returned), `guardian->disarm()` after its own off restored it.
// Guardian::process() is null where no guardian was started (tests, tools): skip both calls.
#include "errors/error.hpp"
#include "platform/restore_plan.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::platform {

class Guardian {
 public:
  // Runs in the guardian process at end of file while on.
  using Restore = std::function<void(const RestorePlan&)>;
  // restore_system_settings with a SystemProcessRunner, here, then one line of log.
  static void restore_here(const RestorePlan& plan);
  // The guardian program's restore: this process is replaced (exec) by restore_program() found
  // beside it, started as a guardian whose pipe holds only "on <plan>" and ends there, so it
  // restores with restore_here at once and exits, under this process's id. Returns only when
  // that program is missing or cannot be started (logged).
  static void restore_in_program(const RestorePlan& plan);
  static constexpr const char* kRestoreProgramName = "corvane-restore";
  // The restore program beside `guardian` (the guardian program's path), under the same rules
  // as guardian_program(); none otherwise.
  static std::optional<std::filesystem::path> restore_program(const std::filesystem::path& guardian);

  // Forks the guardian. Fails when this process already runs more than one thread, or when
  // the pipe or the fork fails.
  static Result<std::unique_ptr<Guardian>> start(Restore restore);

  // The process's guardian: guardian_program() (else running_program()) started with kGuardianArg,
  // the pipe's read end on descriptor kGuardianFd, the default restore; once at the top of
  // main()'s work, kept here for the service. Works whatever threads run.
  static Result<void> start_for_process();
  // The first call of a main() whose program may be started as the guardian: with argv
  // {name, kGuardianArg} this process is the guardian and never returns; otherwise nothing.
  // Without `restore`, restore_here.
  static void run_if_requested(int argc, char** argv);
  static void run_if_requested(int argc, char** argv, const Restore& restore);
  static constexpr const char* kGuardianArg = "--corvane-guardian";
  static constexpr const char* kProgramName = "corvane-guardian";
  // The guardian program for the program at `exe`: beside it (the build tree), else in
  // ../libexec/corvane (an install). Only a regular, executable file that no one but its owner
  // may change, owned by root or by us: this process runs it as root. None otherwise.
  static std::optional<std::filesystem::path> guardian_program(const std::filesystem::path& exe);
  // `program` started as the guardian, as start_for_process starts it, the object returned to
  // the caller instead of kept. Works whatever threads run.
  static Result<std::unique_ptr<Guardian>> start_program(const std::filesystem::path& program);
  static constexpr int kGuardianFd = 3;
  static Guardian* process();
  // The service's on_system_change for the process's guardian: "on" with `plan` when the
  // settings were switched to us, "off" once they are back. Does nothing without a guardian;
  // a guardian that is gone is logged.
  static std::function<void(bool)> follow(RestorePlan plan);

  // Destroying the object closes the pipe: the guardian restores if still on, and exits.
  ~Guardian();
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // Thread-safe; never blocks for long (the guardian reads at once). An error means the
  // guardian is gone: the service logs it and goes on without.
  Result<void> arm(const RestorePlan& plan);
  Result<void> disarm();

  pid_t pid() const { return pid_; }

  // The number of threads of this process (platform::thread_count()); 0 when unknown.
  static int thread_count();

 private:
  Guardian(pid_t pid, int write_fd) : pid_(pid), fd_(write_fd) {}
  Result<void> send(const std::string& line);

  pid_t pid_;
  int fd_;
  std::mutex m_;
};

}  // namespace corvane::platform
