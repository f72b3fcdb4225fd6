/*
 * Sets up the Linux side of the VPN tunnel: IPv4 routes through `ip -4 route` child processes, and
 * DNS either per link through resolvectl (when systemd-resolved's socket exists) or by rewriting
 * resolv.conf in place after saving a backup. A caller is expected to take `previous` from
 * query_default_route and hand it to set_routes, and to pair set_dns with restore_dns and
 * set_routes with restore_routes. set_routes records the server and gateway before it changes any
 * route, so clean_stale_state at a later start can remove a leftover host route and restore a
 * leftover DNS backup. File work runs through runtime::run_blocking; commands run with the
 * options' command timeout.
 */
#include "platform/linux/network_linux.hpp"

#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/net_common.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace corvane::platform::linux_net {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using detail::make_request;
using detail::run_command;

namespace {
constexpr std::string_view kTarget = "corvane::tunnel::platform";

// "{verb} {path}: {description} (os error {n})".
Error file_failure(std::string_view verb, const fs::path& path, int err) {
  return Error::from_errno(err, std::string(verb) + " " + path.string());
}

// Reads the whole file in 4 KiB chunks, retrying on EINTR and closing the descriptor on every exit
// path.
Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_failure("open", path, errno));
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because the close below may overwrite it.
      const int e = errno;
      ::close(fd);
      return std::unexpected(file_failure("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The check follows each append, so a file of exactly 1,048,576 bytes is accepted and one byte
    // more is refused.
    if (data.size() > (1u << 20)) {
      ::close(fd);
      return std::unexpected(Error(Error::Code::invalid_input, path.string() + " is larger than 1 MiB"));
    }
  }
  ::close(fd);
  return data;
}

// Short writes are handled by dropping the written prefix and writing the rest; fsync then makes
// sure the bytes reached the disk before the caller's next step.
NetResult write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_failure("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(file_failure("fsync", path, errno));
  return {};
}

// Written in place (truncate and write): resolv.conf is often a symlink or a bind mount, which
// a rename would replace or fail on.
NetResult write_in_place(const fs::path& path, std::string_view data) {
  // O_TRUNC empties the file as soon as it opens, which is why set_dns puts the backup back when
  // writing fails; O_CREAT with 0644 creates a missing resolv.conf.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(file_failure("open", path, errno));
  auto r = write_all(fd, data, path);
  ::close(fd);
  return r;
}

// The backup is ours alone: replaced atomically, so a crash leaves the old backup or the new
// one, never half of one.
NetResult write_atomic(const fs::path& path, std::string_view data) {
  // The atomic writer's errno is wrapped again, so the message reads "replace <path>".
  if (auto r = write_file_atomic(path, data, {.mode = 0644}); !r)
    return std::unexpected(file_failure("replace", path, r.error().os_errno()));
  return {};
}

constexpr std::array<std::string_view, 2> kTunnelNets{"0.0.0.0/1", "128.0.0.0/1"};

runtime::ProcessRequest resolvectl_domain_request() {
  return make_request("resolvectl", {"domain", std::string(kTunnelDevice), "~."});
}
// Revert drops every per-link DNS setting of the tunnel device, servers and domains alike.
runtime::ProcessRequest resolvectl_revert_request() {
  return make_request("resolvectl", {"revert", std::string(kTunnelDevice)});
}

// lstat, not stat: a symlink counts as present even when its target is missing.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

DefaultRoute parse_ip_route_default(std::string_view output) {
  DefaultRoute route;
  const std::string text = detail::output_text(output);
  for (auto line : detail::split_lines(text)) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      const auto b = line.find_first_not_of(" \t", i);
      if (b == std::string_view::npos) break;
      const auto e = line.find_first_of(" \t", b);
      words.push_back(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      i = e == std::string_view::npos ? line.size() : e;
    }
    if (words.empty() || words[0] != "default") continue;
    // The k + 1 bound keeps a trailing "via" or "dev" from reading past the last word.
    for (std::size_t k = 1; k + 1 < words.size(); ++k) {
      if (words[k] == "via") route.gateway = words[k + 1];
      if (words[k] == "dev") route.device = words[k + 1];
    }
    break;
  }
  return route;
}

runtime::ProcessRequest show_default_route_request() {
  return make_request("ip", {"-4", "route", "show", "default"});
}
runtime::ProcessRequest replace_host_route_request(const std::string& server, const DefaultRoute& via) {
  std::vector<std::string> args{"-4", "route", "replace", server + "/32", "via", via.gateway};
  if (!via.device.empty()) {
    args.push_back("dev");
    args.push_back(via.device);
  }
  return make_request("ip", std::move(args));
}
runtime::ProcessRequest replace_net_route_request(std::string_view net) {
  return make_request("ip", {"-4", "route", "replace", std::string(net), "dev", std::string(kTunnelDevice)});
}
runtime::ProcessRequest delete_net_route_request(std::string_view net) {
  return make_request("ip", {"-4", "route", "del", std::string(net), "dev", std::string(kTunnelDevice)});
}
// With an empty route neither "via" nor "dev" is added, so the deletion names only server/32.
runtime::ProcessRequest delete_host_route_request(const std::string& server) {
  return delete_host_route_request(server, DefaultRoute{});
}
runtime::ProcessRequest delete_host_route_request(const std::string& server, const DefaultRoute& via) {
  std::vector<std::string> args{"-4", "route", "del", server + "/32"};
  if (!via.gateway.empty()) {
    args.push_back("via");
    args.push_back(via.gateway);
  }
  if (!via.device.empty()) {
    args.push_back("dev");
    args.push_back(via.device);
  }
  return make_request("ip", std::move(args));
}

std::string resolv_conf_text(const std::vector<std::string>& servers) {
  std::string text = "# Written by Corvane while the VPN is connected; restored on disconnect.\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  return text;
}

namespace {

// Holds no state between calls beyond the runner and options; the route record file and the
// resolv.conf backup are what link one call, or one run, to the next.
class LinuxConfigurator final : public NetworkConfigurator {
 public:
  LinuxConfigurator(std::shared_ptr<runtime::ProcessRunner> runner, NetworkOptions options)
      : runner_(std::move(runner)), options_(std::move(options)) {}

  // g++ 12 pairs Boost.Asio's coroutine-frame allocation with its sized delete wrongly once both
  // are inlined in set_dns and restore_dns (a false -Wmismatched-new-delete, GCC bug 109224);
  // the pairing is sound.
  #pragma GCC diagnostic push
  #pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  asio::awaitable<NetResult> set_dns(std::vector<std::string> servers) override {
    // An empty list leaves DNS untouched and reports success.
    if (servers.empty()) co_return NetResult{};
    std::string joined;
    for (const auto& s : servers) joined += (joined.empty() ? "" : ",") + s;

    // On the resolved path a non-zero exit is only logged and still ends in success; only a
    // failure to run resolvectl is returned, and the domain is set only after the servers were.
    if (resolved_running()) {
      std::vector<std::string> args;
      args.emplace_back("dns");
      args.emplace_back(kTunnelDevice);
      args.insert(args.end(), servers.begin(), servers.end());
      auto out = co_await run(make_request("resolvectl", std::move(args)));
      if (!out) co_return std::unexpected(out.error());
      if (!out->success()) {
        CLOG_WARN(kTarget, "DNS set failed: " + detail::output_text(out->err));
      } else {
        // "~." makes the tunnel's servers answer every domain, not only the tunnel's own.
        auto dom = co_await run(resolvectl_domain_request());
        if (!dom) co_return std::unexpected(dom.error());
        if (!dom->success()) {
          CLOG_WARN(kTarget, "DNS set failed: " + detail::output_text(dom->err));
        }
      }
      CLOG_INFO(kTarget, "DNS servers configured", {"dns", joined});
      co_return NetResult{};
    }

    // The job captures copies of the options and the server list, so it does not reach into this
    // object while it runs.
    const auto opts = options_;
    // Named: GCC 12 destroys a lambda temporary of a co_await expression twice.
    auto job = [opts, servers]() -> NetResult {
      // A backup left by a process that never restored it holds the user's own settings:
      // put them back before taking a new backup, or the backup would hold our servers.
      if (exists_no_follow(opts.resolv_conf_backup)) {
        if (auto s = restore_backup(opts); !s) return s;
        CLOG_WARN(kTarget, "Restored a DNS backup left by an earlier run", {"path", opts.resolv_conf.string()});
      }
      std::string original;
      if (exists_no_follow(opts.resolv_conf)) {
        auto data = read_file(opts.resolv_conf);
        if (!data) return std::unexpected(data.error());
        original = std::move(*data);
      }
      // A missing resolv.conf is backed up as empty text, so a later restore writes an empty file
      // in its place.
      if (auto s = write_atomic(opts.resolv_conf_backup, original); !s) return s;
      // The backup is put back before the write error is returned; the restore's own result is
      // dropped.
      if (auto s = write_in_place(opts.resolv_conf, resolv_conf_text(servers)); !s) {
        (void)restore_backup(opts);
        return s;
      }
      return {};
    };
    auto r = co_await runtime::run_blocking(job);
    if (!r) co_return r;
    CLOG_INFO(kTarget, "DNS servers configured", {"dns", joined});
    co_return NetResult{};
  }

  // A backup means the file path was used and is restored; only without one, and with resolved
  // running, is resolvectl revert run; with neither it still reports success.
  asio::awaitable<NetResult> restore_dns() override {
    const auto opts = options_;
    auto job = [opts]() -> Result<bool> {
      if (!exists_no_follow(opts.resolv_conf_backup)) return false;
      if (auto s = restore_backup(opts); !s) return std::unexpected(std::move(s.error()));
      return true;
    };
    auto had_backup = co_await runtime::run_blocking(job);
    if (!had_backup) co_return std::unexpected(had_backup.error());
    if (!*had_backup && resolved_running()) {
      auto out = co_await run(resolvectl_revert_request());
      if (!out) co_return std::unexpected(out.error());
      if (!out->success()) {
        CLOG_WARN(kTarget, "DNS restore failed: " + detail::output_text(out->err));
      }
    }
    CLOG_INFO(kTarget, "DNS settings restored");
    co_return NetResult{};
  }
  #pragma GCC diagnostic pop

  // The exit status is not checked: output with no default line parses to an empty route.
  asio::awaitable<Result<DefaultRoute>> query_default_route() override {
    auto out = co_await run(show_default_route_request());
    if (!out) co_return std::unexpected(out.error());
    co_return parse_ip_route_default(out->out);
  }

  asio::awaitable<NetResult> set_routes(std::optional<asio::ip::address_v4> server,
                                        DefaultRoute previous) override {
    // Recorded before any route changes, so a crash part-way leaves a record for
    // clean_stale_state.
    co_await detail::record_routes(options_.tunnel_record, server, previous, kTarget);
    // The host route to the server is added only when both the server and the old gateway are
    // known.
    if (server && !previous.gateway.empty()) {
      CLOG_INFO(kTarget, "Original default gateway detected", {"gateway", previous.gateway}, {"device", previous.device});
      if (auto r = co_await apply(replace_host_route_request(server->to_string(), previous)); !r) {
        co_return r;
      }
    }
    // The two halves after the server's own route (so the tunnel's datagrams never follow
    // them), and side by side: each is one child process, and they do not depend on each other.
    auto low = apply(replace_net_route_request(kTunnelNets[0]));
    auto high = apply(replace_net_route_request(kTunnelNets[1]));
    // The && operator awaits both commands; when both fail, the low half's error is the one
    // returned.
    auto [low_set, high_set] = co_await (std::move(low) && std::move(high));
    if (!low_set) co_return low_set;
    if (!high_set) co_return high_set;
    CLOG_INFO(kTarget, "VPN routes configured", {"server_ip", server ? server->to_string() : std::string("none")});
    co_return NetResult{};
  }

  // Failures are not returned: each deletion is attempted and the record is forgotten afterwards
  // either way.
  asio::awaitable<void> restore_routes(std::optional<asio::ip::address_v4> server) override {
    // Three deletions that do not depend on each other, each a child process: side by side.
    auto low = apply(delete_net_route_request(kTunnelNets[0]));
    auto high = apply(delete_net_route_request(kTunnelNets[1]));
    if (server) {
      auto host = apply(delete_host_route_request(server->to_string()));
      (void)co_await (std::move(low) && std::move(high) && std::move(host));
    } else {
      (void)co_await (std::move(low) && std::move(high));
    }
    co_await detail::forget_routes(options_.tunnel_record, kTarget);
    CLOG_INFO(kTarget, "VPN routes removed", {"server_ip", server ? server->to_string() : std::string("none")});
  }

  // The log calls below keep their wrappers: written plainly, g++ 12 warns of a mismatched
  // operator delete on this coroutine's frame at -O2 (-Wmismatched-new-delete).
  asio::awaitable<void> clean_stale_state() override {
    const auto opts = options_;
    auto dns_job = [opts]() -> Result<bool> {
      if (!exists_no_follow(opts.resolv_conf_backup)) return false;
      if (auto s = restore_backup(opts); !s) return std::unexpected(std::move(s.error()));
      return true;
    };
    auto dns = co_await runtime::run_blocking(dns_job);
    if (!dns) {
      [&] { CLOG_WARN(kTarget, "Failed to restore a DNS backup left by an earlier run", {"error", dns.error()}); }();
    } else if (*dns) {
      [&] { CLOG_WARN(kTarget, "Restored a DNS backup left by an earlier run", {"path", opts.resolv_conf.string()}); }();
    }

    // Only the recorded host route is removed here, using the recorded gateway and device so the
    // deletion matches the route that was added.
    auto record = co_await detail::stale_record(options_.tunnel_record, kTarget);
    if (record && !record->server.empty() && !record->via.gateway.empty()) {
      if (auto r = co_await apply(delete_host_route_request(record->server, record->via)); !r) {
        [&] { CLOG_WARN(kTarget, "Failed to remove a route left by an earlier run", {"error", r.error()}); }();
        co_return;  // the record stays for the next start
      }
      [&] { CLOG_WARN(kTarget, "Removed a route left by an earlier run", {"server_ip", record->server}, {"gateway", record->via.gateway}); }();
    }
    co_await detail::forget_routes(options_.tunnel_record, kTarget);
  }

 private:
  // The backup is unlinked only after resolv.conf was rewritten, so a failed write keeps it for
  // the next attempt; an already missing backup (ENOENT) counts as removed.
  static NetResult restore_backup(const NetworkOptions& opts) {
    auto data = read_file(opts.resolv_conf_backup);
    if (!data) return std::unexpected(data.error());
    if (auto s = write_in_place(opts.resolv_conf, *data); !s) return s;
    if (::unlink(opts.resolv_conf_backup.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(file_failure("remove", opts.resolv_conf_backup, errno));
    }
    return {};
  }

  // Resolved counts as running only when its socket path exists and is a socket; a regular file
  // there does not count.
  bool resolved_running() const {
    struct stat st {};
    return ::stat(options_.resolved_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  // Returns the process result including its exit status; checking that status is left to the
  // caller.
  asio::awaitable<runtime::ProcessResult> run(runtime::ProcessRequest r) {
    return run_command(*runner_, std::move(r), options_.command_timeout);
  }

  asio::awaitable<NetResult> apply(runtime::ProcessRequest r) {
    return detail::apply_route_command(*runner_, std::move(r), options_.command_timeout, kTarget);
  }

  std::shared_ptr<runtime::ProcessRunner> runner_;
  NetworkOptions options_;
};

}  // namespace

std::unique_ptr<NetworkConfigurator> make_configurator(std::shared_ptr<runtime::ProcessRunner> runner,
                                                       NetworkOptions options) {
  return std::make_unique<LinuxConfigurator>(std::move(runner), std::move(options));
}

}  // namespace corvane::platform::linux_net


namespace corvane::platform {

std::unique_ptr<NetworkConfigurator> make_network_configurator(std::shared_ptr<runtime::ProcessRunner> runner,
                                                               NetworkOptions options) {
  return linux_net::make_configurator(std::move(runner), std::move(options));
}

namespace detail {
// The option takes the device name without its terminating NUL; the ipv6 flag is unused because
// the same socket option serves both families.
NetResult pin_socket_to_device(int fd, const std::string& device, bool /*ipv6*/) {
  const int rc = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                              static_cast<socklen_t>(device.size()));
  if (rc != 0) {
    const int err = errno;
    return std::unexpected(Error::from_errno(err, "Failed to set SO_BINDTODEVICE for '" + device + "'"));
  }
  return {};
}
}  // namespace detail

}  // namespace corvane::platform
