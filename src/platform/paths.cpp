/*
 * Finds the home and temporary folders and makes owner-only folders. ensure_private_dir and
 * make_private_temp_dir both create a folder and then pass it to check_private_dir, so each folder
 * they return has passed the same lstat checks: a real directory, owned by the effective user, not
 * writable by group or others.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/os_failure.hpp"

namespace corvane::platform {

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  // sysconf may return -1 when it has no limit; 16384 bytes is then the buffer size given to
  // getpwuid_r.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && pw.pw_dir &&
      *pw.pw_dir)
    return std::filesystem::path(pw.pw_dir);
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  // Only an absolute TMPDIR counts; an empty or relative one falls back to /tmp.
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return std::filesystem::path(t);
  return "/tmp";
}

Result<void> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat, not stat, so a symbolic link at dir is reported as a link instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(Error::from_errno(errno, dir.string()));
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error(Error::Code::invalid_input, dir.string() + " is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error(Error::Code::invalid_input, dir.string() + " is not a directory"));
  if (st.st_uid != ::geteuid()) return std::unexpected(Error(Error::Code::invalid_input, dir.string() + " is not owned by the current user"));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::unexpected(Error(Error::Code::invalid_input, dir.string() + " is writable by other users"));
  return {};
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path p = dir.lexically_normal();
  // A trailing slash leaves no filename ("/a/b/" stays "/a/b/" after normalizing), so step to
  // "/a/b" to name the folder itself.
  if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();
  // Create missing parents first, then the folder itself with owner-only access.
  std::vector<std::filesystem::path> missing;
  // Walks up from p until an existing path is found, collecting each missing one: p first, its
  // topmost missing ancestor last, so the reverse loop creates parents before children.
  for (auto q = p; !q.empty(); q = q.parent_path()) {
    struct stat st {};
    if (::lstat(q.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(os_failure(errno));
    missing.push_back(q);
    // The root is its own parent, so the walk ends here.
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    mode_t mode = (*it == p) ? 0700 : 0755;
    if (::mkdir(it->c_str(), mode) != 0) {
      // A folder that appeared after lstat is left as it is, without chmod, and judged only by the
      // final check.
      if (errno == EEXIST) continue;
      return std::unexpected(os_failure(errno));
    }
    // The umask only narrows mkdir's mode; set it exactly, so a folder made under any umask
    // passes the checks below.
    if (::chmod(it->c_str(), mode) != 0) return std::unexpected(os_failure(errno));
  }
  return check_private_dir(p);
}

Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix) {
  std::string tmpl = (temp_dir() / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::unexpected(os_failure(errno));
  std::filesystem::path dir(buf.data());
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

}  // namespace corvane::platform
