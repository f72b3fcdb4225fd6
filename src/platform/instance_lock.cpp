/*
 * Opens or creates the lock file and checks that it is a regular file. It then tries a
 * non-blocking exclusive flock, and on success keeps the descriptor open so the lock lasts as long
 * as the process.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.hpp"

namespace corvane::platform {

Result<bool> take_instance_lock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::from_errno(errno, file.string()));
  struct stat st {};
  // Checks the object that was actually opened, so a directory, FIFO or device at the path is
  // refused instead of locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error(Error::Code::invalid_input, file.string() + ": not a regular file"));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    // EWOULDBLOCK means another open file already holds the lock, which is the normal "already
    // running" answer, not an error.
    if (e == EWOULDBLOCK) return false;
    return std::unexpected(Error::from_errno(e, file.string()));
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return true;
}

}  // namespace corvane::platform
