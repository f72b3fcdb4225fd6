#include "platform/guardian.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "log/log.hpp"
#include "platform/base/descriptors.hpp"
#include "platform/own_cgroup.hpp"
#include "platform/this_process.hpp"

namespace corvane::platform {
namespace {

// What reaches a whole process group or a session (Ctrl-C, Ctrl-backslash, a hang-up, a stop) or a
// plain kill; and a write to a closed pipe.
constexpr int kIgnored[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGPIPE};

// A plan is a few hundred bytes; anything this long is not from us.
constexpr std::size_t kMaxLine = 1 << 20;

std::unique_ptr<Guardian>& process_guardian() {
  static std::unique_ptr<Guardian> g;
  return g;
}

// Everything but the pipe's read end goes: standard input and output become /dev/null,
// standard error stays for the log line.
int keep_only(int read_fd) {
  int fd = read_fd;
  if (fd <= 2) fd = ::fcntl(read_fd, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (null > 2) ::close(null);
  }
  close_descriptors_except(3, fd);
  return fd;
}

[[noreturn]] void guardian_main(int read_fd, const Guardian::Restore& restore) {
  for (int sig : kIgnored) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  set_process_name("corvane-guard");
  const int fd = keep_only(read_fd);

  std::optional<RestorePlan> plan;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), nl);
      if (line == "off") {
        plan.reset();
      } else if (line.starts_with("on ")) {
        // A plan that does not decode keeps the last one: better an older plan than none.
        if (auto p = decode_restore_plan(line.substr(3))) plan = std::move(*p);
      }
      pending.erase(0, nl + 1);
    }
    if (pending.size() > kMaxLine) pending.clear();
  }
  if (plan) {
    try {
      restore(*plan);
    } catch (...) {
      std::fprintf(stderr, "corvane guardian: the restore failed\n");
    }
  }
  std::fflush(stderr);
  ::_exit(0);
}

// The errno of the write that failed; 0 when all of `data` was written.
int write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// Whatever stops the application's cgroup as a whole (its unit's stop, cgroup.kill, a group
// out-of-memory kill) reaches every process in it, whatever its session: the guardian, which
// must outlive the application, goes to a cgroup of its own before it is handed back.
void leave_our_cgroup(pid_t guardian) {
  auto moved = move_to_own_cgroup(guardian, "corvane-guardian-");
  if (!moved && moved.error().is(Error::Code::unsupported)) {
    CLOG_INFO("platform::guardian", "The guardian shares the application's cgroup", {"reason", moved.error()});
  } else if (!moved) {
    CLOG_WARN("platform::guardian", "The guardian stays in the application's cgroup: stopping that group stops it too",
              {"error", moved.error()});
  } else if (moved->empty()) {
    CLOG_DEBUG("platform::guardian", "The guardian stays in the root cgroup, which is never stopped as a group");
  } else {
    CLOG_DEBUG("platform::guardian", "The guardian runs in a cgroup of its own", {"cgroup", moved->string()});
  }
}

// The guardian's command line, as a spawn or an exec takes it: its process name, kGuardianArg.
struct GuardianArgv {
  GuardianArgv() = default;
  GuardianArgv(const GuardianArgv&) = delete;  // argv points into this object
  GuardianArgv& operator=(const GuardianArgv&) = delete;
  char name[14] = "corvane-guard";
  std::string arg = Guardian::kGuardianArg;
  char* argv[3] = {name, arg.data(), nullptr};
};

// A program this process may run as root: a regular, executable file that no one but its owner
// may change, owned by root or by us.
bool may_run(const std::filesystem::path& program) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & S_IXUSR) == 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

}  // namespace

int Guardian::thread_count() { return platform::thread_count(); }

Result<std::unique_ptr<Guardian>> Guardian::start(Restore restore) {
  if (const int threads = thread_count(); threads != 1)
    return std::unexpected(Error(Error::Code::other, "the guardian must be forked while one thread runs (" +
                                                         std::to_string(threads) + " running)"));
  int fds[2], left[2];
  if (open_cloexec_pipe(fds) != 0) return std::unexpected(Error::from_errno(errno, "guardian pipe"));
  if (open_cloexec_pipe(left) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(Error::from_errno(err, "guardian pipe"));
  }
  std::fflush(nullptr);
  // Held back across the fork: one arriving before the guardian ignores it would end it.
  sigset_t held, old;
  sigemptyset(&held);
  for (int sig : kIgnored) sigaddset(&held, sig);
  ::sigprocmask(SIG_BLOCK, &held, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    ::close(left[0]);
    // A session of its own: a kill -9 of the application's whole process group (or a hang-up
    // of its terminal) must not take the guardian with it. Only then does start() return.
    ::setsid();
    ::close(left[1]);
    guardian_main(fds[0], restore);
  }
  const int fork_errno = errno;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(left[1]);
  if (pid > 0) {
    char c;
    while (::read(left[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(left[0]);
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(Error::from_errno(fork_errno, "guardian fork"));
  }
  ::close(fds[0]);
  leave_our_cgroup(pid);
  return std::unique_ptr<Guardian>(new Guardian(pid, fds[1]));
}

std::optional<std::filesystem::path> Guardian::guardian_program(const std::filesystem::path& exe) {
  if (!exe.is_absolute()) return std::nullopt;
  const std::filesystem::path dir = exe.parent_path();
  for (const auto& candidate : {dir / kProgramName, dir / ".." / "libexec" / "corvane" / kProgramName})
    if (may_run(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> Guardian::restore_program(const std::filesystem::path& guardian) {
  if (!guardian.is_absolute()) return std::nullopt;
  auto candidate = guardian.parent_path() / kRestoreProgramName;
  if (!may_run(candidate)) return std::nullopt;
  return candidate;
}

// An exec rather than linking the restore in: GIO and the nine libraries it brings would be
// loaded and initialised at every start and stay resident for the whole wait (about 2 MiB of
// the guardian's 5), for a restore that runs only after a death. Resolving GIO by hand with
// dlopen would mean a table of some twenty function pointers beside code the application shares;
// this keeps that code as it is and costs the restore one program start, a few milliseconds.
void Guardian::restore_in_program(const RestorePlan& plan) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink(running_program(), ec);
  const auto program = ec ? std::nullopt : restore_program(self);
  if (!program) {
    std::fprintf(stderr, "corvane guardian: no %s beside %s to restore the settings with\n", kRestoreProgramName,
                 ec ? "this program" : self.c_str());
    return;
  }
  // The plan goes as the protocol's own "on" line in a memory file: nothing for another user to
  // read in the command line, and no pipe that a long plan could fill before the exec.
  const int fd = open_memory_file("corvane-restore-plan");
  int err = fd < 0 ? errno : write_all(fd, "on " + encode_restore_plan(plan) + "\n");
  // The file takes the pipe's place on kGuardianFd, where the program reads its messages.
  if (err == 0 && (::lseek(fd, 0, SEEK_SET) != 0 || ::dup2(fd, kGuardianFd) != kGuardianFd)) err = errno;
  if (err == 0) {
    if (fd != kGuardianFd) ::close(fd);
    GuardianArgv args;
    ::execve(program->c_str(), args.argv, environ);
    err = errno;
  }
  std::fprintf(stderr, "corvane guardian: cannot start %s: %s\n", program->c_str(), std::strerror(err));
}

Result<std::unique_ptr<Guardian>> Guardian::start_program(const std::filesystem::path& program) {
  int fds[2];
  if (open_cloexec_pipe(fds) != 0) return std::unexpected(Error::from_errno(errno, "guardian pipe"));
  // Moved to descriptor kGuardianFd in the child by a dup2, which also clears close-on-exec;
  // a dup2 onto itself would leave the flag, so the read end must not already be there.
  if (fds[0] == kGuardianFd) {
    const int moved = ::fcntl(fds[0], F_DUPFD_CLOEXEC, kGuardianFd + 1);
    ::close(fds[0]);
    if (moved < 0) {
      ::close(fds[1]);
      return std::unexpected(Error::from_errno(errno, "guardian pipe"));
    }
    fds[0] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, fds[0], kGuardianFd);
  // Held until the guardian ignores them: one arriving before would end it.
  sigset_t held;
  sigemptyset(&held);
  for (int sig : kIgnored) sigaddset(&held, sig);
  posix_spawnattr_setsigmask(&attr, &held);
  // A session of its own, as in start().
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  GuardianArgv args;
  std::fflush(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (err != 0) {
    ::close(fds[1]);
    return std::unexpected(Error::from_errno(err, "guardian spawn"));
  }
  leave_our_cgroup(pid);
  return std::unique_ptr<Guardian>(new Guardian(pid, fds[1]));
}

void Guardian::run_if_requested(int argc, char** argv, const Restore& restore) {
  if (argc == 2 && std::string_view(argv[1]) == kGuardianArg) guardian_main(kGuardianFd, restore);
}

Result<void> Guardian::start_for_process() {
  if (process_guardian()) return {};
  // The guardian program found beside this one; else this very program (even when its file was
  // replaced by an update since it started), whose main() serves as the guardian too.
  std::filesystem::path program = running_program();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(program, ec);
  if (auto found = ec ? std::nullopt : guardian_program(exe)) program = *found;
  auto g = start_program(program);
  if (!g) return std::unexpected(g.error());
  process_guardian() = std::move(*g);
  return {};
}

Guardian* Guardian::process() { return process_guardian().get(); }

std::function<void(bool)> Guardian::follow(RestorePlan plan) {
  return [plan = std::move(plan)](bool on) {
    auto* guardian = process();
    if (!guardian) return;
    if (auto sent = on ? guardian->arm(plan) : guardian->disarm(); !sent)
      CLOG_WARN("platform::guardian", "The guardian process is gone", {"error", sent.error()});
  };
}

Guardian::~Guardian() {
  if (fd_ >= 0) ::close(fd_);
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

Result<void> Guardian::arm(const RestorePlan& plan) {
  return send("on " + encode_restore_plan(plan) + "\n");
}

Result<void> Guardian::disarm() { return send("off\n"); }

Result<void> Guardian::send(const std::string& line) {
  std::lock_guard lock(m_);
  // A guardian that died makes the write fail with EPIPE; the signal that comes with it must
  // not end this process, so it is blocked here and taken off the queue again.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const int err = write_all(fd_, line);
  if (err == EPIPE) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) return std::unexpected(Error::from_errno(err, "guardian"));
  return {};
}

}  // namespace corvane::platform
