#include "runtime/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/runtime.hpp"

extern char** environ;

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

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_both() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

// Closes every descriptor from `lowest` up, except `keep`. Async-signal-safe.
void close_range_except(int lowest, int keep) {
  auto close_span = [](unsigned first, unsigned last) {
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    const unsigned top = std::min<unsigned long>(last, max > 0 ? static_cast<unsigned long>(max) : 1024UL);
    for (unsigned f = first; f <= top && f != ~0U; ++f) ::close(static_cast<int>(f));
  };
  close_span(static_cast<unsigned>(lowest), static_cast<unsigned>(keep) - 1);
  close_span(static_cast<unsigned>(keep) + 1, ~0U);
}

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

}  // namespace

ProcessResult SystemProcessRunner::run_sync(const ProcessRequest& request) {
  const char* path_env = std::getenv("PATH");
  const auto path = find_in_path(request.program,
                                 path_env ? path_env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  if (!path) {
    return std::unexpected(ProcessError{ProcessError::Kind::NotFound,
                                        "program not found: " + request.program});
  }

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_store;
  argv_store.reserve(request.args.size() + 1);
  argv_store.push_back(request.program);
  argv_store.insert(argv_store.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (request.run_as) {
    env_store = request.run_as->environment;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  Pipe out, err, status;
  if (!out.open() || !err.open() || !status.open()) {
    const std::string msg = std::strerror(errno);
    out.close_both();
    err.close_both();
    status.close_both();
    return std::unexpected(ProcessError{ProcessError::Kind::SpawnFailed, "pipe: " + msg});
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string msg = std::strerror(errno);
    out.close_both();
    err.close_both();
    status.close_both();
    return std::unexpected(ProcessError{ProcessError::Kind::SpawnFailed, "fork: " + msg});
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Move every descriptor we keep above 2 first, so the dup2s below cannot clobber one.
    auto lift = [](int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); };
    int devnull = lift(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int out_w = lift(out.fd[1]);
    const int err_w = lift(err.fd[1]);
    const int status_w = lift(status.fd[1]);
    auto fail = [status_w] {
      int e = errno;
      if (status_w >= 0) (void)!::write(status_w, &e, sizeof e);
      ::_exit(127);
    };
    if (devnull < 0 || out_w < 0 || err_w < 0 || status_w < 0) fail();
    if (::dup2(devnull, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail();
    // Nothing but 0-2 and the status pipe (close-on-exec) reaches the program.
    close_range_except(3, status_w);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (request.run_as) {
      const gid_t gid = request.run_as->gid;
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(request.run_as->uid) != 0) fail();
    }
    ::execve(path->c_str(), argv.data(), env);
    fail();
  }

  ::close(out.fd[1]);
  ::close(err.fd[1]);
  ::close(status.fd[1]);
  out.fd[1] = err.fd[1] = status.fd[1] = -1;

  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status.fd[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  status.close_both();
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    out.close_both();
    err.close_both();
    return std::unexpected(ProcessError{ProcessError::Kind::SpawnFailed,
                                        request.program + ": " + std::strerror(child_errno)});
  }

  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err_open) fds[n++] = {err.fd[0], POLLIN, 0};
    const int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && r > 0; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const bool is_out = fds[i].fd == out.fd[0];
      if (!drain(fds[i].fd, is_out ? result.out : result.err, request.max_output)) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }
  out.close_both();
  err.close_both();

  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int st = 0;
  bool reaped = false;
  int wait_errno = 0;
  // The pipes can close before the child exits; wait for it, but never past the deadline.
  for (;;) {
    const pid_t w = ::waitpid(pid, &st, result.timed_out ? 0 : WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      wait_errno = errno;
      break;
    }
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      } else {
        ::usleep(2000);
      }
    }
  }
  // Without the child's status nothing is known of its outcome: never report it as success.
  if (!reaped) {
    return std::unexpected(ProcessError{ProcessError::Kind::SpawnFailed,
                                        request.program + ": waitpid: " + std::strerror(wait_errno)});
  }
  if (WIFEXITED(st)) {
    result.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    result.term_signal = WTERMSIG(st);
  }
  return result;
}

ProcessResult RecordingProcessRunner::run_sync(const ProcessRequest& request) {
  std::lock_guard lk(m_);
  requests_.push_back(request);
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (it->first == request.program) {
      ProcessResult r = std::move(it->second);
      queued_.erase(it);
      return r;
    }
  }
  if (responder_) return responder_(request);
  ProcessOutput ok;
  ok.exit_code = 0;
  return ok;
}

void RecordingProcessRunner::expect(std::string program, ProcessResult result) {
  std::lock_guard lk(m_);
  queued_.emplace_back(std::move(program), std::move(result));
}

void RecordingProcessRunner::set_responder(Responder responder) {
  std::lock_guard lk(m_);
  responder_ = std::move(responder);
}

std::vector<ProcessRequest> RecordingProcessRunner::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

std::vector<std::string> RecordingProcessRunner::command_lines() const {
  std::lock_guard lk(m_);
  std::vector<std::string> lines;
  for (const auto& r : requests_) lines.push_back(r.display());
  return lines;
}

void RecordingProcessRunner::clear() {
  std::lock_guard lk(m_);
  requests_.clear();
  queued_.clear();
}

}  // namespace corvane::runtime
