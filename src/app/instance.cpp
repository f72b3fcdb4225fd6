/*
 * Keeps a single root instance and lets later starts reach it. A lock file in the private data
 * folder decides which start is first. Every later start, root or not, talks to the first instance
 * over the URL socket under XDG_RUNTIME_DIR.
 */
#include "app/instance.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop/url_socket.hpp"
#include "log/log.hpp"
#include "platform/instance_lock.hpp"
#include "platform/paths.hpp"

namespace corvane::app {

// There is one tunnel device and one DNS set-up to own.
bool first_instance() {
  auto data = platform::user_data_dir();
  // A missing data folder, a folder that cannot be made private, or a lock error all count as
  // first, so a start is never blocked by a lock it cannot take.
  if (!data) return true;
  const auto dir = *data / "corvane";
  if (auto ok = platform::ensure_private_dir(dir); !ok) return true;
  auto first = platform::take_instance_lock(dir / "instance.lock");
  if (!first) {
    CLOG_WARN("app", "Cannot take the instance lock", {"error", first.error()});
    return true;
  }
  return *first;
}

int hand_over_to_running_instance(const platform::DesktopSession& session) {
  if (!session.xdg_runtime_dir) {
    std::fprintf(stderr, "Corvane is already running.\n");
    return 0;
  }
  const std::string path = desktop::url_socket_path(*session.xdg_runtime_dir);
  std::string why;
  // This makes up to 40 tries, each waiting up to 2 s and then pausing 250 ms, so a silent
  // instance is waited on for about 90 s and a refusing one for about 10 s; only the last failure
  // is printed.
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto r = desktop::forward_url(path, "", std::chrono::seconds(2));
    if (r) return 0;
    why = r.error().describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::fprintf(stderr, "Corvane is already running but does not answer: %s\n", why.c_str());
  return 1;
}

bool show_running_instance() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return false;
  // Unlike the root hand-over, this is a single try: false lets main go on to the administrator
  // prompt.
  return desktop::forward_url(desktop::url_socket_path(runtime_dir), "", std::chrono::seconds(2)).has_value();
}

int forward_deep_link(const char* url) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) {
    std::fprintf(stderr, "Cannot pass the link on: XDG_RUNTIME_DIR is not set\n");
    return 1;
  }
  auto r = desktop::forward_url(desktop::url_socket_path(runtime_dir), url);
  if (!r) {
    std::fprintf(stderr, "Cannot pass the link on to Corvane (is it running?): %s\n", r.error().describe().c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvane::app
