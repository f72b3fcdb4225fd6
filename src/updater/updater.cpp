#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/rand.h>

#include "errors/http.hpp"
#include "http/async.hpp"
#include "log/log.hpp"
#include "platform/macos/open_macos.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

namespace corvane::updater {

namespace fs = std::filesystem;

const char* platform_name() {
#if defined(__APPLE__)
  return "mac";
#else
  return "linux";
#endif
}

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
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "corvane-updates";
}

namespace {

std::string transport_text(const http::Error& e, const std::string& url) {
  if (e.kind == http::ErrorKind::Transport) {
    return errors::http_failure_description(
        errors::classify_curl_failure(static_cast<CURLcode>(e.curl_code), e.status != 0), url);
  }
  return e.text;
}

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool http_url(std::string_view url) {
  auto lower = [](std::string_view s, std::size_t n) {
    std::string out(s.substr(0, n));
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return lower(url, 7) == "http://" || lower(url, 8) == "https://";
}

// The process writes here as root; a fixed name in a shared temporary directory must not be a
// link or someone else's folder, or the download could land (or be swapped) elsewhere.
std::expected<void, std::string> ensure_download_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::unexpected(dir.string() + " is writable by others");
  return {};
}

std::string random_suffix() {
  unsigned char b[6];
  RAND_bytes(b, sizeof b);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 0xF]);
  }
  return s;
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

boost::asio::awaitable<std::expected<UpdateInfo, std::string>> check_for_updates(Config config) {
  std::string url = config.base_url + "/api/update/check?platform=" + config.platform + "&current=" + config.version;
  CLOG_INFO("updater", "Checking for updates", {"url", url});
  http::Client client;
  http::Request req;
  req.url = url;
  req.follow_redirects = true;
  req.stall_timeout = config.stall_timeout;
  req.connect_timeout = config.connect_timeout;
  req.max_body_bytes = 1024 * 1024;
  auto r = co_await http::async_perform(client, std::move(req));
  if (!r && r.error().status == 0) {
    co_return std::unexpected("Network error checking for updates: " + transport_text(r.error(), url));
  }
  const int status = r ? r->status : r.error().status;
  if (status < 200 || status > 299) co_return std::unexpected("Update server returned status " + std::to_string(status));
  if (!r) co_return std::unexpected("Failed to parse update response: " + transport_text(r.error(), url));
  auto info = json::read<UpdateInfo>(r->body);
  if (!info) co_return std::unexpected("Failed to parse update response: " + info.error());
  CLOG_INFO("updater", "Update check complete", {"update_available", info->update_available},
            {"latest", info->latest_version}, {"current", config.version});
  co_return std::move(*info);
}

namespace {

// The state of one download, touched only on the transfer's thread.
struct Download {
  fs::path dir;
  fs::path target;
  fs::path temp;
  int fd = -1;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::optional<std::string> failure;  // set by a callback that stopped the transfer
  ProgressFn on_progress;

  ~Download() {
    if (fd >= 0) ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
  }
};

std::expected<std::string, std::string> run_download(const Config& config, const std::string& url,
                                                     const std::string& bare, ProgressFn on_progress) {
  Download d;
  d.on_progress = std::move(on_progress);
  d.dir = config.effective_download_dir();
  d.target = d.dir / bare;

  http::Client client;
  http::Request req;
  req.url = url;
  req.follow_redirects = true;  // no credentials travel with an update download
  req.stall_timeout = config.stall_timeout;
  req.connect_timeout = config.connect_timeout;
  req.max_body_bytes = 0;  // builds are large; the stall time-out bounds a stuck transfer

  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      d.failure = "Download server returned status " + std::to_string(head.status);
      return false;
    }
    d.total = head.content_length.value_or(0);
    if (auto ok = ensure_download_dir(d.dir); !ok) {
      d.failure = "Failed to create temp directory: " + ok.error();
      return false;
    }
    d.temp = d.dir / ("." + bare + ".part-" + random_suffix());
    // 0666 less the umask, as for any new file; O_EXCL and O_NOFOLLOW so nothing that was
    // waiting under this name is written through.
    d.fd = ::open(d.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (d.fd < 0) {
      int err = errno;
      d.temp.clear();
      d.failure = "Failed to create file: " + errno_text(err);
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(d.fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        d.failure = "Failed to write chunk: " + errno_text(errno);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      d.downloaded += static_cast<std::uint64_t>(n);
    }
    if (d.on_progress) d.on_progress(make_progress(d.downloaded, d.total));
    return true;
  };

  auto r = client.stream(req, handler);
  if (d.failure) return std::unexpected(*d.failure);
  if (!r) {
    if (r.error().status == 0) return std::unexpected("Failed to start download: " + transport_text(r.error(), url));
    return std::unexpected("Download stream error: " + transport_text(r.error(), url));
  }
  if (::fsync(d.fd) != 0 || ::close(d.fd) != 0) {
    d.fd = -1;
    return std::unexpected("Failed to flush file: " + errno_text(errno));
  }
  d.fd = -1;
  if (::rename(d.temp.c_str(), d.target.c_str()) != 0) return std::unexpected("Failed to create file: " + errno_text(errno));
  d.temp.clear();
  CLOG_INFO("updater", "Download complete", {"path", d.target.string()}, {"bytes", d.downloaded});
  return d.target.string();
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> download_update(Config config, std::string download_url,
                                                                                 std::string file_name,
                                                                                 ProgressFn on_progress) {
  std::string url = !download_url.empty() && download_url.front() == '/' ? config.base_url + download_url : download_url;
  CLOG_INFO("updater", "Downloading update", {"url", url}, {"file", file_name});
  auto bare = bare_file_name(file_name);
  if (!bare) co_return std::unexpected("Invalid update file name: " + file_name);
  if (!http_url(url)) co_return std::unexpected("Failed to start download: only http and https addresses are allowed");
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

std::expected<InstallPlan, std::string> plan_install(const std::string& path, const std::string& extension,
                                                     const platform::DesktopSession* session) {
#if defined(__APPLE__)
  (void)session;
  if (extension == "dmg") return InstallPlan{platform::macos::open_file_command(path)};
#else
  if (extension == "deb") {
    // The desktop's software installer opens the package as the person at the screen; it asks
    // for their authorisation itself. Never run as root.
    runtime::ProcessRequest r;
    r.program = "xdg-open";
    r.args = {path};
    r.timeout = std::chrono::hours(1);
    if (session && session->uid != 0) {
      runtime::RunAs as;
      as.uid = session->uid;
      as.gid = session->gid;
      auto add = [&](const char* k, const std::optional<std::string>& v) {
        if (v) as.environment.push_back(std::string(k) + "=" + *v);
      };
      as.environment.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
      if (!session->home.empty()) as.environment.push_back("HOME=" + session->home.string());
      if (!session->user_name.empty()) {
        as.environment.push_back("USER=" + session->user_name);
        as.environment.push_back("LOGNAME=" + session->user_name);
      }
      add("XDG_RUNTIME_DIR", session->xdg_runtime_dir);
      add("DBUS_SESSION_BUS_ADDRESS", session->dbus_session_bus_address);
      add("DISPLAY", session->display);
      add("WAYLAND_DISPLAY", session->wayland_display);
      add("XAUTHORITY", session->xauthority);
      r.run_as = std::move(as);
    }
    return InstallPlan{std::move(r)};
  }
  (void)session;
#endif
  return std::unexpected("Unsupported installer format: ." + extension);
}

std::expected<void, std::string> install_update(const Config& config, const std::string& path,
                                                const platform::DesktopSession& session,
                                                const DetachedStarter& run_detached) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::unexpected("Update file not found: " + path);
  // Only what the updater saved is opened: a regular file directly inside the download folder.
  fs::path real = fs::weakly_canonical(path, ec);
  fs::path dir = fs::weakly_canonical(config.effective_download_dir(), ec);
  if (ec || real.parent_path() != dir || !fs::is_regular_file(fs::symlink_status(real, ec))) {
    return std::unexpected("Update file is not in the updates folder: " + path);
  }
  CLOG_INFO("updater", "Launching installer", {"path", path});
  auto plan = plan_install(real.string(), extension_of(path), &session);
  if (!plan) return std::unexpected(plan.error());
  if (auto started = run_detached(std::move(plan->request)); !started) {
#if defined(__APPLE__)
    return std::unexpected("Failed to open DMG: " + started.error());
#else
    return std::unexpected("Failed to open installer: " + started.error());
#endif
  }
  return {};
}

DetachedStarter start_detached(std::shared_ptr<runtime::ProcessRunner> runner, boost::asio::any_io_executor ex) {
  return [runner = std::move(runner), ex](runtime::ProcessRequest request) -> std::expected<void, std::string> {
    const char* path_env = std::getenv("PATH");
    if (request.program.find('/') == std::string::npos &&
        !runtime::find_in_path(request.program, path_env ? path_env : "/usr/local/bin:/usr/bin:/bin")) {
      return std::unexpected(request.program + ": No such file or directory (os error 2)");
    }
    runtime::spawn(
        ex,
        [](std::shared_ptr<runtime::ProcessRunner> r, runtime::ProcessRequest req) -> boost::asio::awaitable<void> {
          auto out = co_await r->run(std::move(req));
          if (!out) CLOG_WARN("updater", "Installer could not be started", {"error", out.error().message});
        }(runner, std::move(request)),
        "installer");
    return {};
  };
}

}  // namespace corvane::updater
