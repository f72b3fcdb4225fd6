#include "platform/linux/elevation_linux.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::platform::linux_backend {

std::vector<std::string> pkexec_command(std::string_view executable_path) {
  return {"pkexec", std::string(executable_path)};
}

std::expected<std::string, std::string> current_executable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& command) {
  if (command.empty()) return std::unexpected(std::string("empty command"));
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t helper = ::fork();
  if (helper < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (helper == 0) {
    ::close(report[0]);
    pid_t child = 0;
    int rc = ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    const unsigned char code = static_cast<unsigned char>(rc == 0 ? 0 : (rc > 255 ? 255 : rc));
    (void)::write(report[1], &code, 1);
    ::close(report[1]);
    if (rc != 0) ::_exit(1);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  unsigned char code = 255;
  ssize_t n;
  do {
    n = ::read(report[0], &code, 1);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != 1) return std::unexpected(std::string("the helper process failed"));
  if (code != 0) return std::unexpected(std::string(std::strerror(code)));
  return {};
}

}  // namespace corvane::platform::linux_backend
