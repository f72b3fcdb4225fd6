#pragma once
// Checks the update service for a newer build, downloads it with progress, and hands it to the
// system's installer. Talks to the update service only: no backend headers or keys.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/version.hpp"
#include "errors/error.hpp"
#include "json/codec.hpp"
#include "platform/installer.hpp"
#include "platform/session.hpp"
#include "runtime/process.hpp"

namespace corvane::updater {

inline constexpr const char* APP_VERSION = CORVANE_VERSION;

struct UpdateInfo {
  bool update_available = false;
  std::string latest_version;
  std::string download_url;
  std::string release_notes;
  std::string file_name;
  std::uint64_t file_size = 0;
  bool operator==(const UpdateInfo&) const = default;
};
CORVANE_JSON_RECORD(UpdateInfo, (update_available, latest_version, download_url, release_notes, file_name, file_size))

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // the declared length, 0 when none
  double percent = 0;             // downloaded / total x 100, unclamped; 0 when total is 0
  bool operator==(const DownloadProgress&) const = default;
};
CORVANE_JSON_RECORD(DownloadProgress, (downloaded_bytes, total_bytes, percent))

DownloadProgress make_progress(std::uint64_t downloaded, std::uint64_t total);

struct Config {
  std::string base_url;  // settings::update_url(); no trailing '/'
  std::string platform{platform::native_installer().platform_name};  // "mac" on macOS, "linux" elsewhere
  std::string version = APP_VERSION;
  // Empty: "updates" in the application's private data folder (no other user can create or
  // replace it first), or a private folder made by mkdtemp when there is no data folder.
  std::filesystem::path download_dir;
  // A silent server is given up after this long without a byte; a slow download that still
  // moves is never cut.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A check is a small reply: a server that trickles it never keeps one running past this.
  std::chrono::milliseconds check_timeout{std::chrono::seconds(60)};
  // An installer opener that fails within this long is reported to the page; one still running
  // then has started the installer (or is it).
  std::chrono::milliseconds open_grace{std::chrono::seconds(5)};
  // The largest download accepted, whatever size the update check declared.
  std::uint64_t max_download_bytes = 2ull * 1024 * 1024 * 1024;

  static Config from_settings();
  std::filesystem::path effective_download_dir() const;
};

// Each failure's message is a whole sentence for the page, shown as it is; the code says what
// went wrong (network, protocol for an unusable reply, io, invalid_input, not_found,
// unsupported).
boost::asio::awaitable<Result<UpdateInfo>> check_for_updates(Config config);

// Called after every chunk, on the transfer's thread.
using ProgressFn = std::function<void(const DownloadProgress&)>;

// Saves the download as the last path component of `file_name` inside the download folder and
// returns the saved path. The bytes go to a temporary file first, renamed over the target only
// when the whole body arrived, so a failed download never destroys an earlier good file. A
// download that passes config.max_download_bytes is stopped; the check's `file_size` is for
// display only and limits nothing.
boost::asio::awaitable<Result<std::string>> download_update(Config config, std::string download_url,
                                                            std::string file_name, ProgressFn on_progress);

// The last path component of `name`, or none for "", "." and "..".
std::optional<std::string> bare_file_name(std::string_view name);

// The text after the last '.' of the last path component, or "".
std::string extension_of(std::string_view path);

// How the installer is started: `installer`'s command when the extension is its format (a .dmg
// with `open` on macOS, a .deb with `xdg-open` as the desktop user on Linux).
struct InstallPlan {
  runtime::ProcessRequest request;
};
Result<InstallPlan> plan_install(
    const std::string& path, const std::string& extension, const platform::DesktopSession* session,
    const platform::Installer& installer = platform::native_installer());

// Opens a file previously saved by download_update. Only a regular file inside the download
// folder is opened, handed over first where the desktop user could not read it (a copy in a
// folder of that user's own). The installer is started detached through `runner`; one that
// cannot be started, or whose opener fails within config.open_grace, is reported.
Result<void> install_update(const Config& config, const std::string& path, const platform::DesktopSession& session,
                            runtime::ProcessRunner& runner,
                            const platform::Installer& installer = platform::native_installer());

}  // namespace corvane::updater
