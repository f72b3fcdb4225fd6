#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace corvane::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  unsigned char b[6] = {};
  if (::getrandom(b, sizeof b, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof b)) {
    // The name only has to differ between writers; O_EXCL guarantees uniqueness.
    unsigned long v = static_cast<unsigned long>(::getpid()) << 20 | counter.fetch_add(1);
    for (auto& x : b) {
      x = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += hex[x >> 4];
    s += hex[x & 0xf];
  }
  return s;
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view data,
                                                       AtomicWriteOptions options) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path temp;
  Fd file;
  for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
    temp = dir / ("." + target.filename().string() + ".tmp-" + random_suffix());
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (file.fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (file.fd < 0) return std::unexpected(std::error_code(EEXIST, std::system_category()));

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  if (::fchmod(file.fd, options.mode) != 0) return fail(last_error());
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(file.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) return fail(last_error());
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return fail(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  if (options.sync_directory) {
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);  // the new content is in place either way
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, bool no_follow) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (f.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace corvane::platform
