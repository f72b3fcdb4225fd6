// Process entry: make sure the application runs as root, relaunching through the system's
// administrator prompt when started by an ordinary user. The one exception is the URL-scheme
// hand-off, which stays unprivileged: `corvane corvane://…` passes the link to the running
// instance and exits.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/application.hpp"
#include "app/instance.hpp"
#include "app/notice.hpp"
#include "platform/elevation.hpp"
#include "platform/guardian.hpp"

namespace {

// URL schemes are case-insensitive.
bool is_scheme_url(std::string_view arg) {
  constexpr std::string_view scheme = "corvane:";
  if (arg.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != scheme[i]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::platform::Guardian::run_if_requested(argc, argv);
  if (argc == 2 && is_scheme_url(argv[1])) return corvane::app::forward_deep_link(argv[1]);

  if (::getuid() == 0) corvane::app::run();

  // Already running: bring its window up instead of asking for a password again.
  if (corvane::app::show_running_instance()) return 0;

  auto exe = corvane::platform::current_executable();
  if (!exe) {
    std::fprintf(stderr, "Failed to get current exe path: %s\n", exe.error().describe().c_str());
    return 101;
  }
  // Waits for the prompt's answer: a refusal is said here, on standard error and, for a start
  // from the desktop, on screen; once the program runs as root this process ends.
  const auto outcome = corvane::platform::relaunch_elevated(*exe);
  if (!outcome.message.empty()) {
    std::fprintf(stderr, "%s\n", outcome.message.c_str());
    corvane::app::tell_desktop_user(outcome.message);
  }
  return outcome.exit_status;
}
