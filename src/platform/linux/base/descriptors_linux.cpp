#include "platform/base/descriptors.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::platform {

int open_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

void close_descriptors_except(int lowest, int keep) {
  auto close_span = [](unsigned first, unsigned last) {
    if (first > last) return;
    // close_range(2) came with Linux 5.9; an older kernel gets the loop.
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    const long max = ::sysconf(_SC_OPEN_MAX);
    const unsigned top = std::min<unsigned long>(last, max > 0 ? static_cast<unsigned long>(max) : 1024UL);
    for (unsigned f = first; f <= top && f != ~0U; ++f) ::close(static_cast<int>(f));
  };
  close_span(static_cast<unsigned>(lowest), static_cast<unsigned>(keep) - 1);
  close_span(static_cast<unsigned>(keep) + 1, ~0U);
}

int open_exit_watch(pid_t pid) {
  // pidfd_open(2) came with Linux 5.3: an older kernel answers -1 (ENOSYS).
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace corvane::platform
