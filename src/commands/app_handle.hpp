#pragma once
// The application handle that commands and native handlers use to reach the page.
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corvane::commands {

// Event names sent to the page; each one's payload type is listed in event_contract
// (contract.cpp), from which the page's typed listeners are generated.
inline constexpr std::string_view EVENT_CONNECTION_STATE_CHANGED = "connection-state-changed";
inline constexpr std::string_view EVENT_FORCE_LOGOUT = "force-logout";
inline constexpr std::string_view EVENT_UPDATE_DOWNLOAD_PROGRESS = "update-download-progress";
inline constexpr std::string_view EVENT_OAUTH_CALLBACK = "oauth-callback";
inline constexpr std::string_view EVENT_TRAY_CONNECT = "tray-connect";
inline constexpr std::string_view EVENT_TRAY_DISCONNECT = "tray-disconnect";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with `payload` to every window and listener of the application. Callable
  // from any thread; returns at once. Delivery failures are dropped (a page that is gone does
  // not fail the caller).
  virtual void emit(std::string_view event, boost::json::value payload) = 0;

  // Opens a web address with the desktop's default handler, as the desktop user (never as
  // root). Returns once the handler has been started.
  virtual Result<void> open_url(std::string_view url) {
    (void)url;
    return std::unexpected(Error(Error::Code::unsupported, "Opening links is not available"));
  }
  // Opens a local file (a downloaded update) with the desktop's default handler, as the
  // desktop user.
  virtual Result<void> open_path(std::string_view path) {
    (void)path;
    return std::unexpected(Error(Error::Code::unsupported, "Opening files is not available"));
  }
};

}  // namespace corvane::commands
