/*
 * Reads and replaces whole files through POSIX calls, and reports each failure as the system's
 * message with its errno appended. read_file and write_file loop until every byte has moved, and
 * they retry a read or write that a signal interrupted. write_file_atomic builds on write_file: it
 * writes a temporary file with a unique name and renames it over the target.
 */
#include "adblock/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvane::adblock {

namespace {
// For example, errno 2 becomes the system's message for it followed by " (os error 2)".
std::string errno_text(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }
}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text) {
  // O_NOFOLLOW makes open fail when `path` is a symbolic link instead of writing through it, and
  // O_TRUNC drops the old content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    // write may take fewer bytes than asked, so the next round starts at the first unwritten byte.
    done += static_cast<std::size_t>(n);
  }
  // fsync has the data on disk before success is reported, which the rename in write_file_atomic
  // relies on.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                   const std::filesystem::path& temp_dir) {
  // An empty temp_dir puts the temporary beside `path`, on the same file system as rename
  // requires.
  const std::filesystem::path dir = temp_dir.empty() ? path.parent_path() : temp_dir;
  static std::atomic<unsigned> counter{0};
  // The process id and a counter shared by all calls keep names apart across processes and
  // concurrent writers, e.g. ".lists.txt.4242.0.part".
  const std::filesystem::path tmp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                                            std::to_string(counter.fetch_add(1)) + ".part");
  // Removing the partial temporary on failure leaves no .part file behind.
  if (auto r = write_file(tmp, text); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  return {};
}

}  // namespace corvane::adblock
