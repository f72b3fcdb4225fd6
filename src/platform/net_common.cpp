/*
 * Shared helpers for the route and DNS backends: building and running system commands under a time
 * limit, turning their output into text and lines, and keeping the tunnel record file. The record
 * is saved whole as three key=value lines before routes change. It is loaded back with strict
 * checks on keys and values, and removed once routes are taken back. The coroutine wrappers hand
 * each file call to runtime::run_blocking and only log its failures.
 */
#include "platform/net_common.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "errors/os_error.hpp"
#include "runtime/runtime.hpp"
#include "text/utf8.hpp"

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace corvane::platform::detail {

runtime::ProcessRequest make_request(std::string program, std::vector<std::string> args) {
  runtime::ProcessRequest r;
  r.program = std::move(program);
  r.args = std::move(args);
  return r;
}

boost::asio::awaitable<runtime::ProcessResult> run_command(
    runtime::ProcessRunner& runner, runtime::ProcessRequest request,
    std::chrono::milliseconds timeout) {
  // Overwrites any timeout already on the request with the caller's limit.
  request.timeout = timeout;
  // Taken before the request is moved into the runner, for the debug log and the timeout message.
  const std::string shown = request.display();
  const auto started = std::chrono::steady_clock::now();
  auto result = co_await runner.run(std::move(request));
  CLOG_DEBUG("platform", "System command finished", {"command", shown},
               {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()});
  // Only a finished result marked timed_out becomes an error. With a 5000 ms limit it reads
  // "<command> did not finish within 5000 ms and was stopped".
  if (!result || !result->timed_out) co_return std::move(result);
  co_return std::unexpected(
      Error(Error::Code::other, shown + " did not finish within " + std::to_string(timeout.count()) + " ms and was stopped"));
}

boost::asio::awaitable<NetResult> apply_route_command(
    runtime::ProcessRunner& runner, runtime::ProcessRequest request,
    std::chrono::milliseconds timeout, std::string_view log_target) {
  const std::string shown = request.display();
  auto out = co_await run_command(runner, std::move(request), timeout);
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (!out->success()) {
    CLOG_DEBUG(log_target, "Route command refused", {"command", shown}, {"stderr", output_text(out->err)});
  }
  co_return NetResult{};
}

std::string output_text(std::string_view bytes) {
  std::string out = text::lossy_utf8(bytes);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n" gives "a" and "b", with no empty last line since the loop stops once text
  // is empty. "a\n\nb" keeps its empty middle line.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

namespace {

// Values go to the route tool as arguments of their own; still, only what set_routes could have
// written is taken back: an address, and a device name as the kernel allows it (no leading '-').
bool is_ip(const std::string& s, bool v4_only) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(s, ec);
  // With v4_only an IPv6 address is refused, so a recorded server must be IPv4 while a gateway may
  // be either family.
  return !ec && (!v4_only || a.is_v4());
}
bool is_device_name(const std::string& s) {
  // "utun3" passes. An empty name, one over 15 characters, or "-net" is refused.
  if (s.empty() || s.size() > 15 || s.front() == '-') return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// "{verb} {path}: {description}", the errno kept beside it.
Error file_failure(std::string_view verb, const std::filesystem::path& path, int err) {
  return Error(Error::Code::io, std::string(verb) + " " + path.string() + ": " + errors::os_error_description(err))
      .with_errno(err);
}

Error not_a_record(const std::filesystem::path& path) {
  return Error(Error::Code::invalid_input, path.string() + " is not a tunnel record");
}

}  // namespace

Result<void> save_tunnel_record(const std::filesystem::path& path, const TunnelRecord& record) {
  const std::string text = "server=" + record.server + "\ngateway=" + record.via.gateway +
                           "\ndevice=" + record.via.device + "\n";
  AtomicWriteOptions opts;
  // Mode 0600 leaves the record readable and writable by its owner alone.
  opts.mode = 0600;
  if (auto r = write_file_atomic(path, text, opts); !r) {
    return std::unexpected(file_failure("write", path, r.error().os_errno()));
  }
  return {};
}

Result<std::optional<TunnelRecord>> load_tunnel_record(const std::filesystem::path& path) {
  auto text = read_file(path, /*no_follow=*/true);
  if (!text) {
    // A missing file is the ordinary no-record case, an empty optional rather than an error.
    if (text.error().os_errno() == ENOENT) return std::optional<TunnelRecord>{};
    return std::unexpected(file_failure("read", path, text.error().os_errno()));
  }
  // Anything over 4096 bytes is refused before parsing, far more than the three short lines a
  // saved record holds.
  if (text->size() > 4096) return std::unexpected(not_a_record(path));
  TunnelRecord rec;
  for (auto line : split_lines(*text)) {
    const auto eq = line.find('=');
    // Blank lines are skipped. A line without '=' or with an unknown key rejects the whole file,
    // and a repeated key keeps its last value.
    if (line.empty()) continue;
    if (eq == std::string_view::npos) return std::unexpected(not_a_record(path));
    const auto key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "server") {
      rec.server = std::move(value);
    } else if (key == "gateway") {
      rec.via.gateway = std::move(value);
    } else if (key == "device") {
      rec.via.device = std::move(value);
    } else {
      return std::unexpected(not_a_record(path));
    }
  }
  // Values are checked only when present, so a file of empty values loads as an all-empty record.
  if ((!rec.server.empty() && !is_ip(rec.server, true)) || (!rec.via.gateway.empty() && !is_ip(rec.via.gateway, false)) ||
      (!rec.via.device.empty() && !is_device_name(rec.via.device))) {
    return std::unexpected(not_a_record(path));
  }
  return rec;
}

Result<void> remove_tunnel_record(const std::filesystem::path& path) {
  // A record already gone counts as removed, so forgetting twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(file_failure("remove", path, errno));
  return {};
}

boost::asio::awaitable<void> record_routes(const std::filesystem::path& path, std::optional<boost::asio::ip::address_v4> server,
                                           const DefaultRoute& previous, std::string_view log_target) {
  TunnelRecord rec;
  // The server is recorded only with a gateway, just as set_routes adds the host route only then.
  // Gateway and device are kept either way.
  if (server && !previous.gateway.empty()) rec.server = server->to_string();
  rec.via = previous;
  const std::filesystem::path file = path;
  // The job holds its own copies of the path and record, not references to the coroutine's
  // arguments.
  auto job = [file, rec] { return save_tunnel_record(file, rec); };
  if (auto r = co_await runtime::run_blocking(job); !r) {
    CLOG_WARN(log_target, "Failed to save the tunnel record", {"error", r.error()});
  }
}

boost::asio::awaitable<void> forget_routes(const std::filesystem::path& path, std::string_view log_target) {
  const std::filesystem::path file = path;
  auto job = [file] { return remove_tunnel_record(file); };
  if (auto r = co_await runtime::run_blocking(job); !r) {
    CLOG_WARN(log_target, "Failed to remove the tunnel record", {"error", r.error()});
  }
}

boost::asio::awaitable<std::optional<TunnelRecord>> stale_record(const std::filesystem::path& path, std::string_view log_target) {
  const std::filesystem::path file = path;
  auto job = [file] { return load_tunnel_record(file); };
  auto record = co_await runtime::run_blocking(job);
  if (!record) {
    // A corrupt or foreign file is logged and treated as no record, so startup cleanup never acts
    // on values that failed the checks.
    CLOG_WARN(log_target, "Ignoring an unreadable tunnel record", {"error", record.error()});
    co_return std::nullopt;
  }
  co_return std::move(*record);
}

}  // namespace corvane::platform::detail
