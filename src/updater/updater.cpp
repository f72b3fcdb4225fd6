#include "updater/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "http/async.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/installer.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

namespace corvane::updater {

namespace fs = std::filesystem;

DownloadProgress make_progress(std::uint64_t downloaded, std::uint64_t total) {
  double percent = total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  return DownloadProgress{downloaded, total, percent};
}

Config Config::from_settings() {
  Config c;
  c.base_url = settings::update_url();
  return c;
}

fs::path Config::effective_download_dir() const {
  if (!download_dir.empty()) return download_dir;
  // The process writes here as root: a folder under a fixed name in the shared temporary folder
  // could be created first by any local user. The data folder is the application's own; without
  // one, a private folder is made once for the process.
  if (auto data = platform::user_data_dir()) return *data / "corvane" / "updates";
  static std::once_flag once;
  static fs::path fallback;
  std::call_once(once, [] {
    if (auto made = platform::make_private_temp_dir("corvane-updates")) fallback = *made;
  });
  return fallback;
}

namespace {

// A path is relative to the update service; anything else is a whole address.
std::string resolve_download_url(const Config& config, const std::string& download_url) {
  return !download_url.empty() && download_url.front() == '/' ? config.base_url + download_url : download_url;
}

// Transport failures read as the client's description with the address (its query left out:
// a signed download address carries its token there); the others as their own text.
std::string transport_text(const Error& e, const http::FailureDetail& detail, const std::string& url) {
  if (e.is(Error::Code::network)) return http::failure_description(detail.failure, http::without_query(url));
  return e.message();
}

// The update service answered with something the updater cannot use.
Error unusable(std::string text) { return Error(Error::Code::protocol, std::move(text)); }

bool http_url(std::string_view url) {
  auto lower = [](std::string_view s, std::size_t n) {
    std::string out(s.substr(0, n));
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return lower(url, 7) == "http://" || lower(url, 8) == "https://";
}

// The process writes here as root: the folder must not be a link or someone else's, or the
// download could land (or be swapped) elsewhere. It is made 0700 whatever the umask.
Result<void> ensure_download_dir(const fs::path& dir) {
  if (dir.empty()) return std::unexpected(Error(Error::Code::io, "no private folder for downloads"));
  if (auto ok = platform::ensure_private_dir(dir); !ok) return std::unexpected(std::move(ok.error()));
  return {};
}

}  // namespace

std::optional<std::string> bare_file_name(std::string_view name) {
  auto slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(last);
}

std::string extension_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return std::string(last.substr(dot + 1));
}

// g++ 12 pairs Boost.Asio's coroutine-frame allocation with its sized delete wrongly once both
// are inlined here (a false -Wmismatched-new-delete, GCC bug 109224); the pairing is sound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<UpdateInfo>> check_for_updates(Config config) {
  std::string url = config.base_url + "/api/update/check?platform=" + config.platform + "&current=" + config.version;
  CLOG_INFO("updater", "Checking for updates", {"url", url});
  http::Client client;
  http::Request req;
  req.url = url;
  req.follow_redirects = true;
  req.stall_timeout = config.stall_timeout;
  req.connect_timeout = config.connect_timeout;
  req.timeout = config.check_timeout;
  req.max_body_bytes = 1024 * 1024;
  http::FailureDetail failed;
  auto r = co_await http::async_perform(client, std::move(req), &failed);
  if (!r && (failed.status == 0 || failed.timed_out)) {
    co_return std::unexpected(
        Error(Error::Code::network, "Network error checking for updates: " + transport_text(r.error(), failed, url)));
  }
  const int status = r ? r->status : failed.status;
  if (status < 200 || status > 299) {
    co_return std::unexpected(unusable("Update server returned status " + std::to_string(status)));
  }
  if (!r) {
    co_return std::unexpected(unusable("Failed to parse update response: " + transport_text(r.error(), failed, url)));
  }
  auto info = json::read<UpdateInfo>(r->body);
  if (!info) co_return std::unexpected(unusable("Failed to parse update response: " + info.error().message()));
  CLOG_INFO("updater", "Update check complete", {"update_available", info->update_available},
            {"latest", info->latest_version}, {"current", config.version});
  co_return std::move(*info);
}
#pragma GCC diagnostic pop

namespace {

// The state of one download, touched only on the transfer's thread.
struct Download {
  fs::path dir;
  fs::path target;
  std::optional<platform::AtomicFileWriter> file;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::optional<Error> failure;  // set by a callback that stopped the transfer
  ProgressFn on_progress;
};

// "{what}: {the file system's text}", keeping the code and the error number. Not a wrap: the
// updater's failures are whole sentences in their message, which callers read as they are.
Error step_failed(std::string_view what, const Error& e) {
  return Error(e.code(), std::string(what) + ": " + e.message()).with_errno(e.os_errno());
}

Error too_large(std::uint64_t limit) {
  return unusable("Download is larger than " + std::to_string(limit) + " bytes");
}

Result<std::string> run_download(const Config& config, const std::string& url, const std::string& bare,
                                 ProgressFn on_progress) {
  Download d;
  d.on_progress = std::move(on_progress);
  d.dir = config.effective_download_dir();
  d.target = d.dir / bare;
  const std::uint64_t limit = config.max_download_bytes;

  http::Client client;
  http::Request req;
  req.url = url;
  req.follow_redirects = true;  // no credentials travel with an update download
  req.stall_timeout = config.stall_timeout;
  req.connect_timeout = config.connect_timeout;
  // Builds are large, so no overall time limit (the stall time-out bounds a stuck transfer).
  // The check's file_size is only shown to the user, so it is no limit: only the absolute
  // ceiling keeps a runaway body from filling the disk.
  req.max_body_bytes = limit;

  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      d.failure = unusable("Download server returned status " + std::to_string(head.status));
      return false;
    }
    d.total = head.content_length.value_or(0);
    if (auto ok = ensure_download_dir(d.dir); !ok) {
      d.failure = Error(Error::Code::io, "Failed to create temp directory: " + ok.error().describe());
      return false;
    }
    // O_EXCL and O_NOFOLLOW temporary file; 0644 so the desktop user's installer can read it.
    auto file = platform::AtomicFileWriter::create(d.target, {.mode = 0644});
    if (!file) {
      d.failure = step_failed("Failed to create file", file.error());
      return false;
    }
    d.file.emplace(std::move(*file));
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (auto w = d.file->write(chunk); !w) {
      d.failure = step_failed("Failed to write chunk", w.error());
      return false;
    }
    d.downloaded += chunk.size();
    if (d.on_progress) d.on_progress(make_progress(d.downloaded, d.total));
    return true;
  };

  http::FailureDetail failed;
  auto r = client.stream(req, handler, &failed);
  if (d.failure) return std::unexpected(*d.failure);
  if (!r) {
    if (r.error().is(Error::Code::invalid_input)) return std::unexpected(too_large(limit));
    const char* what = failed.status == 0 ? "Failed to start download: " : "Download stream error: ";
    return std::unexpected(Error(Error::Code::network, what + transport_text(r.error(), failed, url)));
  }
  if (!d.file) return std::unexpected(unusable("Failed to create file: no reply body"));
  if (auto done = d.file->commit(); !done) {
    return std::unexpected(step_failed("Failed to flush file", done.error()));
  }
  CLOG_INFO("updater", "Download complete", {"path", d.target.string()}, {"bytes", d.downloaded});
  return d.target.string();
}

}  // namespace

boost::asio::awaitable<Result<std::string>> download_update(Config config, std::string download_url,
                                                            std::string file_name, ProgressFn on_progress) {
  std::string url = resolve_download_url(config, download_url);
  CLOG_INFO("updater", "Downloading update", {"url", http::without_query(url)}, {"file", file_name});
  auto bare = bare_file_name(file_name);
  if (!bare) co_return std::unexpected(Error(Error::Code::invalid_input, "Invalid update file name: " + file_name));
  if (!http_url(url)) {
    co_return std::unexpected(
        Error(Error::Code::invalid_input, "Failed to start download: only http and https addresses are allowed"));
  }
  const Config* cfg = &config;
  const std::string* u = &url;
  const std::string* b = &*bare;
  ProgressFn* progress = &on_progress;
  // Named before the co_await (g++ 12 destroys closure temporaries there twice); the job only
  // borrows this frame's values, which outlive the transfer.
  auto job = [cfg, u, b, progress] { return run_download(*cfg, *u, *b, *progress); };
  auto result = co_await runtime::run_blocking(std::move(job));
  co_return result;
}

Result<InstallPlan> plan_install(const std::string& path, const std::string& extension,
                                 const platform::DesktopSession* session, const platform::Installer& installer) {
  if (extension != installer.extension) {
    return std::unexpected(Error(Error::Code::unsupported, "Unsupported installer format: ." + extension));
  }
  return InstallPlan{installer.command(path, session)};
}

Result<void> install_update(const Config& config, const std::string& path, const platform::DesktopSession& session,
                            runtime::ProcessRunner& runner, const platform::Installer& installer) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return std::unexpected(Error(Error::Code::not_found, "Update file not found: " + path));
  }
  // Only what the updater saved is opened: a regular file directly inside the download folder.
  fs::path real = fs::weakly_canonical(path, ec);
  fs::path dir = fs::weakly_canonical(config.effective_download_dir(), ec);
  if (ec || real.parent_path() != dir || !fs::is_regular_file(fs::symlink_status(real, ec))) {
    return std::unexpected(Error(Error::Code::invalid_input, "Update file is not in the updates folder: " + path));
  }
  CLOG_INFO("updater", "Launching installer", {"path", path});
  auto plan = plan_install(real.string(), extension_of(path), &session, installer);
  if (!plan) return std::unexpected(plan.error());
  auto open_failed = [&installer](const Error& e) {
    return Error(Error::Code::other, std::string(installer.open_failure) + e.message());
  };
  // The installer runs as the desktop user, who cannot read root's download folder.
  auto handed = installer.hand_over(real.string(), &session);
  if (!handed) return std::unexpected(open_failed(handed.error()));
  plan->request = installer.command(*handed, &session);
  if (auto started = runner.start_checked(plan->request, config.open_grace); !started) {
    return std::unexpected(open_failed(started.error()));
  }
  return {};
}

}  // namespace corvane::updater
