#include "runtime/process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/descriptors.hpp"
#include "runtime/runtime.hpp"

namespace corvane::runtime {

std::string ProcessRequest::display() const {
  std::string s = program;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

// Deliberately not a coroutine: g++ 12 miscompiles init-captures of a coroutine's own
// parameters (the moved-from original is destroyed twice).
boost::asio::awaitable<ProcessResult> ProcessRunner::run(ProcessRequest request) {
  return run_blocking([this, request = std::move(request)] { return run_sync(request); });
}

std::optional<std::string> find_in_path(const std::string& program, const std::string& path_env) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    return executable(program) ? std::optional(program) : std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_env.size()) {
    auto end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    // An empty entry would mean the current directory; a root process never searches it.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + program;
      if (executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

std::atomic<PollCall> poll_call{&::poll};

constexpr const char* kFallbackPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string our_path() {
  const char* p = std::getenv("PATH");
  return p && *p ? p : kFallbackPath;
}

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return platform::open_cloexec_pipe(fd) == 0; }
  void close_both() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

// Reads what is available from `fd` into `sink`, keeping at most `cap` bytes. False at EOF.
bool drain(int fd, std::string& sink, std::size_t cap) {
  char buf[16384];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    const std::size_t room = sink.size() < cap ? cap - sink.size() : 0;
    sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}

// Everything a child needs, built before fork: after it only async-signal-safe calls run.
struct ChildPlan {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool change_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string working_directory;
};

Result<std::unique_ptr<ChildPlan>> plan_child(const ProcessRequest& request) {
  auto plan = std::make_unique<ChildPlan>();
  plan->env_store = child_environment(request);
  // The program is looked up in the PATH the child will have.
  std::string path_env = kFallbackPath;
  for (const auto& e : plan->env_store)
    if (e.starts_with("PATH=")) path_env = e.substr(5);
  auto path = find_in_path(request.program, path_env);
  if (!path) {
    return std::unexpected(Error(Error::Code::not_found, "program not found: " + request.program));
  }
  plan->path = std::move(*path);
  plan->argv_store.reserve(request.args.size() + 1);
  plan->argv_store.push_back(request.program);
  plan->argv_store.insert(plan->argv_store.end(), request.args.begin(), request.args.end());
  for (auto& a : plan->argv_store) plan->argv.push_back(a.data());
  plan->argv.push_back(nullptr);
  for (auto& e : plan->env_store) plan->envp.push_back(e.data());
  plan->envp.push_back(nullptr);
  if (request.run_as) {
    plan->change_user = true;
    plan->uid = request.run_as->uid;
    plan->gid = request.run_as->gid;
  }
  plan->working_directory = request.working_directory;
  return plan;
}

// In the forked child: wires 0-2 to /dev/null or `out_fd` / `err_fd` (-1: /dev/null), drops
// every other descriptor but the status pipe, becomes the requested user and runs the program.
// On any failure writes errno to `status_fd` and exits. Async-signal-safe.
[[noreturn]] void exec_child(const ChildPlan& plan, int out_fd, int err_fd, int status_fd) {
  // Move every descriptor we keep above 2 first, so the dup2s below cannot clobber one.
  auto lift = [](int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); };
  const int status_w = lift(status_fd);
  auto fail = [status_w] {
    int e = errno;
    if (status_w >= 0) (void)!::write(status_w, &e, sizeof e);
    ::_exit(127);
  };
  const int devnull = lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const int out_w = out_fd >= 0 ? lift(out_fd) : devnull;
  const int err_w = err_fd >= 0 ? lift(err_fd) : devnull;
  if (devnull < 0 || out_w < 0 || err_w < 0 || status_w < 0) fail();
  if (::dup2(devnull, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail();
  // Nothing but 0-2 and the status pipe (close-on-exec) reaches the program.
  platform::close_descriptors_except(3, status_w);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (plan.change_user) {
    const gid_t gid = plan.gid;
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(plan.uid) != 0) fail();
    if (plan.uid != 0 && (::getuid() == 0 || ::geteuid() == 0)) {
      errno = EPERM;
      fail();
    }
  }
  if (!plan.working_directory.empty() && ::chdir(plan.working_directory.c_str()) != 0) (void)!::chdir("/");
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  fail();
  ::_exit(127);
}

// The errno a child wrote to the status pipe before exiting, or 0 when the pipe closed on a
// successful exec. Closes the read end.
int read_child_errno(Pipe& status) {
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status.fd[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  status.close_both();
  return got == static_cast<ssize_t>(sizeof child_errno) ? child_errno : 0;
}

// Starts a plain child (no change of user or folder) without copying our address space:
// posix_spawn shares the memory until the exec, so its cost does not grow with the size of this
// process, where fork() copies the page tables of every mapping first (tens to hundreds of
// milliseconds for a process holding a web engine, a filter engine and many threads). The child
// gets what exec_child gives it: /dev/null as stdin, the two pipes as stdout and stderr, no
// other descriptor, an empty signal mask, SIGPIPE at its default, a process group of its own.
// Returns 0 and the pid, or the errno of the failed start (exec included).
int spawn_plain(const ChildPlan& plan, int out_fd, int err_fd, pid_t& pid) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&files); e != 0) return e;
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&files);
    return e;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int e = posix_spawn_file_actions_adddup2(&files, out_fd, 1);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&files, err_fd, 2);
  if (e == 0) e = posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&files, 3);
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e == 0) e = posix_spawnattr_setpgroup(&attr, 0);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (e == 0) e = ::posix_spawn(&pid, plan.path.c_str(), &files, &attr, plan.argv.data(), plan.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return e;
}

Error spawn_failed(std::string_view what, int err) { return Error::from_errno(err, what, Error::Code::io); }

void wait_for(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

PollCall replace_poll_for_tests(PollCall call) { return poll_call.exchange(call); }

std::vector<std::string> child_environment(const ProcessRequest& request) {
  if (request.run_as) return request.run_as->environment;
  std::vector<std::string> env{"PATH=" + our_path(), "LANG=C"};
  env.insert(env.end(), request.extra_environment.begin(), request.extra_environment.end());
  return env;
}

ProcessResult SystemProcessRunner::run_sync(const ProcessRequest& request) {
  auto plan = plan_child(request);
  if (!plan) return std::unexpected(std::move(plan.error()));

  Pipe out, err, status;
  if (!out.open() || !err.open() || !status.open()) {
    const int e = errno;
    out.close_both();
    err.close_both();
    status.close_both();
    return std::unexpected(spawn_failed("pipe", e));
  }

  // The spawn's descriptor actions run in order: a pipe end that sits on 0-2 (a process started
  // with those closed) could be overwritten before it is copied. exec_child lifts them first.
  const bool plain = !(*plan)->change_user && (*plan)->working_directory.empty() && out.fd[1] > 2 && err.fd[1] > 2;
  pid_t pid = -1;
  if (plain) {
    status.close_both();
    const int e = spawn_plain(**plan, out.fd[1], err.fd[1], pid);
    ::close(out.fd[1]);
    ::close(err.fd[1]);
    out.fd[1] = err.fd[1] = -1;
    if (e != 0) {
      out.close_both();
      err.close_both();
      return std::unexpected(spawn_failed(request.program, e));
    }
  } else {
    pid = ::fork();
    if (pid < 0) {
      const int e = errno;
      out.close_both();
      err.close_both();
      status.close_both();
      return std::unexpected(spawn_failed("fork", e));
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      exec_child(**plan, out.fd[1], err.fd[1], status.fd[1]);
    }

    ::close(out.fd[1]);
    ::close(err.fd[1]);
    ::close(status.fd[1]);
    out.fd[1] = err.fd[1] = status.fd[1] = -1;

    if (const int child_errno = read_child_errno(status); child_errno != 0) {
      wait_for(pid);
      out.close_both();
      err.close_both();
      return std::unexpected(spawn_failed(request.program, child_errno));
    }
  }

  // The child's exit ends the run, not the end of its output: a background process it started
  // may hold the pipes open for as long as it lives. A pidfd wakes the poll at the exit; without
  // one the exit is looked for every few milliseconds.
  const int pidfd = platform::open_exit_watch(pid);
  using clock = std::chrono::steady_clock;
  ProcessOutput result;
  const auto deadline = clock::now() + request.timeout;
  std::optional<clock::time_point> stop_reading_at;
  bool out_open = true, err_open = true;
  bool exited = false;
  int st = 0;
  int wait_errno = 0;
  int poll_errno = 0;
  for (;;) {
    if (!exited && wait_errno == 0) {
      const pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        exited = true;
      } else if (w < 0 && errno != EINTR) {
        wait_errno = errno;
      }
      if (exited || wait_errno != 0) stop_reading_at = clock::now() + kOutputGraceAfterExit;
    }
    const bool ended = exited || wait_errno != 0;
    if (ended && !out_open && !err_open) break;
    const auto now = clock::now();
    if (!ended && now >= deadline) {
      result.timed_out = true;
      break;
    }
    if (stop_reading_at && now >= *stop_reading_at) break;
    const auto until = stop_reading_at ? *stop_reading_at : deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    if (!ended && pidfd < 0) wait = std::min(wait, std::chrono::milliseconds(5));
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err_open) fds[n++] = {err.fd[0], POLLIN, 0};
    if (!ended && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    const int r = poll_call.load()(fds, n, static_cast<int>(std::min<long long>(wait.count(), 1000)));
    if (r < 0 && errno != EINTR) {
      poll_errno = errno;
      break;
    }
    for (nfds_t i = 0; i < n && r > 0; ++i) {
      if (fds[i].fd == pidfd || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const bool is_out = fds[i].fd == out.fd[0];
      if (!drain(fds[i].fd, is_out ? result.out : result.err, request.max_output)) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }
  out.close_both();
  err.close_both();
  if (pidfd >= 0) ::close(pidfd);

  // A child still running when the wait ends early (its time limit, or poll failing) is killed
  // with its group and reaped; one already reaped is not signalled again (its pid may be reused).
  if ((result.timed_out || poll_errno != 0) && !exited && wait_errno == 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    for (;;) {
      const pid_t w = ::waitpid(pid, &st, 0);
      if (w == pid) {
        exited = true;
        break;
      }
      if (w < 0 && errno != EINTR) {
        wait_errno = errno;
        break;
      }
    }
  }
  // Output cut short by a failed poll is no result, whatever became of the child.
  if (poll_errno != 0) return std::unexpected(spawn_failed(request.program + ": poll", poll_errno));
  // Without the child's status nothing is known of its outcome: never report it as success.
  if (!exited) return std::unexpected(spawn_failed(request.program + ": waitpid", wait_errno));
  if (WIFEXITED(st)) {
    result.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    result.term_signal = WTERMSIG(st);
  }
  return result;
}

Result<WatchedChild> SystemProcessRunner::start_watched(const ProcessRequest& request) {
  auto plan = plan_child(request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  Pipe report;
  if (!report.open()) return std::unexpected(spawn_failed("pipe", errno));
  const pid_t helper = ::fork();
  if (helper < 0) {
    const int e = errno;
    report.close_both();
    return std::unexpected(spawn_failed("fork", e));
  }
  if (helper == 0) {
    // As in start_detached, a helper in a session of its own stays the program's parent. It
    // reports the start (errno, pid) and later the program's wait status; a caller gone by then
    // must not end it.
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    platform::close_descriptors_except(3, report.fd[1]);
    int start[2] = {0, -1};
    Pipe status;
    const pid_t child = status.open() ? ::fork() : -1;
    if (child < 0) {
      start[0] = errno;
      (void)!::write(report.fd[1], start, sizeof start);
      ::_exit(1);
    }
    if (child == 0) exec_child(**plan, -1, STDERR_FILENO, status.fd[1]);
    ::close(status.fd[1]);
    status.fd[1] = -1;
    start[0] = read_child_errno(status);
    start[1] = child;
    (void)!::write(report.fd[1], start, sizeof start);
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    (void)!::write(report.fd[1], &st, sizeof st);
    ::_exit(0);
  }
  ::close(report.fd[1]);
  int start[2] = {EIO, -1};
  ssize_t got;
  do {
    got = ::read(report.fd[0], start, sizeof start);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof start) || start[0] != 0) {
    ::close(report.fd[0]);
    wait_for(helper);
    return std::unexpected(spawn_failed(request.program, start[0] != 0 ? start[0] : EIO));
  }
  // The helper lives as long as the program; reap it whenever that is.
  std::thread([helper] { wait_for(helper); }).detach();
  return WatchedChild{start[1], report.fd[0]};
}

StartResult SystemProcessRunner::start_detached(const ProcessRequest& request) {
  auto plan = plan_child(request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  Pipe status;
  if (!status.open()) return std::unexpected(spawn_failed("pipe", errno));
  const pid_t helper = ::fork();
  if (helper < 0) {
    const int e = errno;
    status.close_both();
    return std::unexpected(spawn_failed("fork", e));
  }
  if (helper == 0) {
    // The helper leads a new session (no terminal, no signals of ours) and stays the program's
    // parent until it ends. It keeps none of our descriptors: a pipe end it held would hide our
    // death from the far side (the ad blocker's guardian waits for end of file) for as long as
    // the program runs.
    ::setsid();
    platform::close_descriptors_except(3, status.fd[1]);
    const pid_t child = ::fork();
    if (child < 0) {
      const int e = errno;
      (void)!::write(status.fd[1], &e, sizeof e);
      ::_exit(1);
    }
    if (child == 0) exec_child(**plan, -1, -1, status.fd[1]);
    ::close(status.fd[1]);
    int st;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(status.fd[1]);
  status.fd[1] = -1;
  if (const int child_errno = read_child_errno(status); child_errno != 0) {
    wait_for(helper);
    return std::unexpected(spawn_failed(request.program, child_errno));
  }
  // The helper lives as long as the program; reap it whenever that is.
  std::thread([helper] { wait_for(helper); }).detach();
  return {};
}

StartResult SystemProcessRunner::start_checked(const ProcessRequest& request, std::chrono::milliseconds grace) {
  auto child = start_watched(request);
  if (!child) return std::unexpected(std::move(child.error()));
  pollfd ended{child->ended_fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int ready = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready >= 0 || errno != EINTR) break;
  }
  int st = 0;
  ssize_t got = 0;
  if (ready > 0) {
    do {
      got = ::read(child->ended_fd, &st, sizeof st);
    } while (got < 0 && errno == EINTR);
  }
  ::close(child->ended_fd);
  // Still running at the end of the grace, or its end not told: it started, which is all that
  // can be known.
  if (got != static_cast<ssize_t>(sizeof st)) return {};
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    return std::unexpected(
        Error(Error::Code::other, request.program + " exited with status " + std::to_string(WEXITSTATUS(st))));
  }
  if (WIFSIGNALED(st)) {
    return std::unexpected(Error(Error::Code::other, request.program + " was ended by signal " +
                                                         std::to_string(WTERMSIG(st))));
  }
  return {};
}

}  // namespace corvane::runtime
