#include "platform/linux/installer_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/open.hpp"
#include "platform/os_failure.hpp"
#include "platform/paths.hpp"

namespace corvane::platform::linux_backend {

namespace {

runtime::ProcessRequest open_package(const std::string& path, const DesktopSession* session) {
  runtime::ProcessRequest r = open_command(path);
  r.timeout = std::chrono::hours(1);
  if (session && session->uid != 0) r.run_as = runtime::RunAs{session->uid, session->gid, session->environment()};
  return r;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, so a failure to write the last of the data is seen.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Result<void> copy_all(int from, int to) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_failure(errno));
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buf + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return std::unexpected(os_failure(errno));
      done += put;
    }
  }
}

// Copies the package into `dir` (root's, fresh from mkdtemp) and then gives the copy and the
// folder to the user: until then no one else can reach into the folder, and every step goes
// through descriptors, never through a name someone else could swap.
Result<std::string> copy_into(const std::filesystem::path& dir, const std::string& path, const DesktopSession& s) {
  Descriptor source(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.ok()) return std::unexpected(os_failure(errno));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(os_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(Error::Code::invalid_input, path + " is not a regular file"));
  Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) return std::unexpected(os_failure(errno));
  const std::string name = std::filesystem::path(path).filename().string();
  Descriptor copy(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.ok()) return std::unexpected(os_failure(errno));
  if (auto done = copy_all(source.get(), copy.get()); !done) return std::unexpected(done.error());
  if (::fchown(copy.get(), s.uid, s.gid) != 0) return std::unexpected(os_failure(errno));
  if (!copy.close()) return std::unexpected(os_failure(errno));
  if (::fchown(folder.get(), s.uid, s.gid) != 0) return std::unexpected(os_failure(errno));
  return (dir / name).string();
}

// The download folder is root's own (0700), out of the desktop user's reach: their installer
// gets a copy in a private folder of its own, made by mkdtemp and handed to them whole. Like the
// downloads, it stays until the system clears its temporary folder.
Result<std::string> copy_for_user(const std::string& path, const DesktopSession* session) {
  if (!session || session->uid == 0 || session->uid == ::geteuid()) return path;
  auto dir = make_private_temp_dir("corvane-install");
  if (!dir) return std::unexpected(dir.error());
  auto copied = copy_into(*dir, path, *session);
  if (!copied) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }
  return copied;
}

}  // namespace

const Installer& installer() {
  static const Installer form{"linux", "deb", "Failed to open installer: ", &open_package, &copy_for_user};
  return form;
}

}  // namespace corvane::platform::linux_backend

namespace corvane::platform {

const Installer& native_installer() { return linux_backend::installer(); }

}  // namespace corvane::platform
