/*
 * Checks targets and starts the platform's opener for them as the desktop user. A URL must pass
 * openable_target and a file must pass a path and file-type check; both then go to run_opener_as.
 * That function refuses uid 0 and targets starting with '-', then starts the opener detached with
 * the user's ids, environment and working folder.
 */
#include "desktop/open_url.hpp"

#include <boost/url/parse.hpp>

#include <sys/stat.h>

#include "platform/open.hpp"
#include "runtime/process.hpp"

namespace corvane::desktop {

bool openable_target(std::string_view target) {
  // A string with no scheme, such as a relative path, fails to parse and is refused.
  auto r = boost::urls::parse_uri(target);
  if (!r) return false;
  std::string scheme(r->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https") return r->has_authority() && !r->host().empty();
  return scheme == "mailto" || scheme == "tel";
}

std::vector<std::string> open_command(std::string_view target) {
  auto request = platform::open_command(target);
  // The program comes first, followed by the request's arguments in order.
  std::vector<std::string> argv{request.program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  return argv;
}

namespace {

Error not_allowed() { return Error(Error::Code::invalid_input, "Not allowed to open this target"); }

}  // namespace

Result<void> open_with_system_handler(std::string_view target, const platform::DesktopSession& user) {
  if (!openable_target(target)) return std::unexpected(not_allowed());
  return run_opener_as(target, user);
}

Result<void> open_file_with_system_handler(const std::filesystem::path& file, const platform::DesktopSession& user) {
  struct stat st {};
  // lstat does not follow a symlink, so a link to a regular file fails S_ISREG and is refused.
  if (!file.is_absolute() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(Error(Error::Code::invalid_input, "Not a file that can be opened: " + file.string()));
  return run_opener_as(file.string(), user);
}

Result<void> run_opener_as(std::string_view target, const platform::DesktopSession& user) {
  if (user.uid == 0) return std::unexpected(Error(Error::Code::unsupported, "No desktop user to open it for"));
  // A leading '-' could make the opener read the target as an option.
  if (target.starts_with("-")) return std::unexpected(not_allowed());
  // Detached: the browser the opener starts outlives it, and us.
  auto request = platform::open_command(target);
  request.run_as = runtime::RunAs{user.uid, user.gid, user.environment()};
  // With no home folder, the opener starts in "/".
  request.working_directory = user.home.empty() ? std::string("/") : user.home.string();
  runtime::SystemProcessRunner runner;
  if (auto started = runner.start_detached(request); !started) {
    return std::unexpected(started.error().wrap("could not start " + request.program, Error::Code::other));
  }
  return {};
}

}  // namespace corvane::desktop
