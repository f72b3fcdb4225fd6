#include "desktop/open_url.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::desktop {

std::vector<std::string> DesktopUser::environment() const {
  std::vector<std::string> env = {"PATH=" + path, "HOME=" + home,
                                  "LANG=C.UTF-8"};
  if (!name.empty()) {
    env.push_back("USER=" + name);
    env.push_back("LOGNAME=" + name);
  }
  if (!runtime_dir.empty()) env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority);
  if (!wayland_display.empty()) env.push_back("WAYLAND_DISPLAY=" + wayland_display);
  if (!bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  return env;
}

bool openable_target(std::string_view target) {
  auto r = boost::urls::parse_uri(target);
  if (!r) return false;
  std::string scheme(r->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https") return r->has_authority() && !r->host().empty();
  return scheme == "mailto" || scheme == "tel";
}

std::vector<std::string> open_command(std::string_view target) {
  return {"xdg-open", std::string(target)};
}

namespace {

std::string find_in_path(const std::string& program, const std::vector<std::string>& env) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> open_with_system_handler(std::string_view target,
                                                          const DesktopUser& user) {
  if (!openable_target(target)) return std::unexpected("Not allowed to open this target");
  return run_opener_as(target, user);
}

std::expected<void, std::string> open_file_with_system_handler(const std::filesystem::path& file,
                                                               const DesktopUser& user) {
  struct stat st {};
  if (!file.is_absolute() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("Not a file that can be opened: " + file.string());
  return run_opener_as(file.string(), user);
}

std::expected<void, std::string> run_opener_as(std::string_view target, const DesktopUser& user) {
  if (user.uid == 0) return std::unexpected("No desktop user to open it for");
  if (target.starts_with("-")) return std::unexpected("Not allowed to open this target");

  const auto argv_s = open_command(target);
  const auto env_s = user.environment();
  const std::string program = find_in_path(argv_s[0], env_s);
  if (program.empty()) return std::unexpected("xdg-open not found");

  // Everything the child needs is prepared before fork: after it only system calls run.
  std::vector<char*> argv, envp;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const uid_t uid = user.uid;
  const gid_t gid = user.gid;
  const char* home = user.home.empty() ? "/" : user.home.c_str();

  // The grandchild reports a failure to drop privileges or to start the opener through this
  // pipe; a successful exec closes it (close-on-exec), so end of file means it started.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));

  pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(fmt::format("fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    // First child: a new session, then a grandchild that the opener's own children (the
    // browser) outlive us in; the first child exits at once so nothing is left to reap.
    ::setsid();
    pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    int out = report[1] > 2 ? report[1] : ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    auto fail = [out](int code) {
      const int e = errno;
      if (out >= 0) (void)!::write(out, &e, sizeof e);
      ::_exit(code);
    };
    if (out < 0) fail(126);
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) fail(126);
    if (::getuid() == 0 || ::geteuid() == 0) {  // never as root
      errno = EPERM;
      fail(126);
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != out) ::close(fd);
    }
    if (::chdir(home) != 0) (void)::chdir("/");
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("could not start xdg-open");
  if (got == static_cast<ssize_t>(sizeof child_errno))
    return std::unexpected(fmt::format("could not start xdg-open: {}", std::strerror(child_errno)));
  return {};
}

}  // namespace corvane::desktop
