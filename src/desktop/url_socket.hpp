#pragma once
// Forwarding of URLs opened with the application's scheme from the unprivileged process that
// the desktop starts with the URL to the running (root) instance.
//
// The running instance listens on a Unix socket in the desktop user's runtime folder. The
// socket belongs to the desktop user and is mode 0600; each peer's credentials are checked
// (only that user and root may forward), and a message is capped in size. A message is one
// deep link (a "corvane:" URL; anything else is refused) or nothing, which asks the running
// instance to show its window. The instance answers "ok", "busy" (it serves at most
// MAX_URL_SOCKET_CONNECTIONS senders at a time; more are turned away at once) or why it refused.
#include <boost/asio/any_io_executor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corvane::desktop {

inline constexpr std::size_t MAX_FORWARDED_URL_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_URL_SOCKET_CONNECTIONS = 16;
// How long a sender has to send its message once connected.
inline constexpr std::chrono::milliseconds MESSAGE_DEADLINE{2000};
// The pause after accepting failed for want of descriptors or memory, doubled up to the most.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MIN{50};
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MAX{1000};

// "<runtime_dir>/corvane-url.sock".
std::string url_socket_path(std::string_view runtime_dir);

// Whether a peer with `peer_uid` may forward URLs to an instance whose socket `owner_uid` owns.
bool peer_may_forward(uid_t peer_uid, uid_t owner_uid);

class UrlSocketServer {
 public:
  // Called on the executor's threads with the deep link, or with nothing to show the window.
  using OnUrl = std::function<void(std::string url)>;

  // Binds `path` (replacing a stale socket left by an earlier process, never anything else),
  // makes it the owner's with mode 0600 and starts accepting on `executor`.
  static Result<std::unique_ptr<UrlSocketServer>> start(
      boost::asio::any_io_executor executor, std::string path, uid_t owner_uid, gid_t owner_gid,
      OnUrl on_url);

  ~UrlSocketServer();
  const std::string& path() const;

  struct Impl;

 private:
  explicit UrlSocketServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The sending side: connects to `path`, sends `url` (may be empty) and waits for the instance
// to take it, asking again while it is busy, all within `timeout`.
Result<void> forward_url(const std::string& path, std::string_view url,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace corvane::desktop
