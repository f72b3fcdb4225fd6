#include "platform/base/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvane::platform {

// No pipe2 here: the flag is set right after, which leaves a moment in which a child forked by
// another thread inherits the ends. The process runner's children close every descriptor they
// do not need before their exec, so only a fork elsewhere could see them.
int open_cloexec_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return -1;
  }
  return 0;
}

void close_descriptors_except(int lowest, int keep) {
  const long max = ::sysconf(_SC_OPEN_MAX);
  const int top = static_cast<int>(std::min<long>(max > 0 ? max : 1024, 1 << 16));
  for (int f = lowest; f < top; ++f)
    if (f != keep) ::close(f);
}

// A kqueue with EVFILT_PROC could stand in for a pidfd; until then the runner polls for the exit.
int open_exit_watch(pid_t) { return -1; }

}  // namespace corvane::platform
