// The guardian's own cgroup, through the cgroup v2 file system.
//
// Why a cgroup made beside ours and not a transient systemd unit (StartTransientUnit with the
// guardian's pid): the move must be done before the guardian is handed back, or a stop that
// comes at once still takes it, and a call to systemd means the system bus at every start of
// a process that starts before any thread, and nothing at all where systemd is not the init
// (containers, other inits). A cgroup beside ours escapes what stops the application's own
// group (its scope's stop, cgroup.kill, a group out-of-memory kill), which is the case to
// cover. What stops an enclosing unit still reaches it; the next start's clean-up restores
// then, as it always has.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/own_cgroup.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// This process's cgroup in the v2 hierarchy ("0::<path>" in /proc/self/cgroup).
std::optional<std::string> own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return std::nullopt;
}

// mountinfo writes a blank, a tab, a line feed and a backslash as a backslash and three octal
// digits.
std::string unescape_mount_path(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s.find_first_not_of("01234567", i + 1) >= i + 4) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Where the whole v2 hierarchy is mounted (a mount of its root, not of a subtree).
std::optional<fs::path> cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point) || root != "/") continue;
    return fs::path(unescape_mount_path(mount_point));
  }
  return std::nullopt;
}

Result<void> write_pid(const fs::path& procs, pid_t pid) {
  const int fd = ::open(procs.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno, "open " + procs.string()));
  const std::string text = std::to_string(pid);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()))
    return std::unexpected(Error::from_errno(n < 0 ? err : EIO, "move to " + procs.parent_path().string()));
  return {};
}

}  // namespace

std::optional<fs::path> own_cgroup_folder() {
  const auto own = own_cgroup();
  const auto mount = own ? cgroup2_mount() : std::nullopt;
  if (!mount) return std::nullopt;
  return *mount / fs::path(*own).relative_path();
}

Result<fs::path> move_to_own_cgroup(pid_t pid, const std::string& prefix) {
  const auto own = own_cgroup();
  if (!own) return std::unexpected(Error(Error::Code::unsupported, "no cgroup v2 hierarchy"));
  if (*own == "/") return fs::path();
  const auto folder = own_cgroup_folder();
  if (!folder) return std::unexpected(Error(Error::Code::unsupported, "the cgroup v2 hierarchy is not mounted"));
  const fs::path parent = folder->parent_path();
  // Those of earlier runs whose process has ended. rmdir removes only a cgroup with no process
  // and no child, so one still in use stays whoever made it.
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) ::rmdir(it->path().c_str());
  const fs::path mine = parent / (prefix + std::to_string(pid));
  // Another process's sweep may remove the folder between its mkdir and the move: once more then.
  for (int attempt = 0;; ++attempt) {
    if (::mkdir(mine.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(Error::from_errno(errno, "create " + mine.string()));
    auto moved = write_pid(mine / "cgroup.procs", pid);
    if (moved) return mine;
    if (moved.error().os_errno() == ENOENT && attempt < 2) continue;
    ::rmdir(mine.c_str());
    return std::unexpected(moved.error());
  }
}

}  // namespace corvane::platform
