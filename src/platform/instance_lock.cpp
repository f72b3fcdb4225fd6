#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.hpp"
#include "errors/os_error.hpp"

namespace corvane::platform {

using errors::os_error_text;

std::expected<bool, std::string> take_instance_lock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file.string() + ": " + errors::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(file.string() + ": not a regular file");
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return std::unexpected(file.string() + ": " + errors::os_error_text(e));
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return true;
}

}  // namespace corvane::platform
