#pragma once
// Routes and DNS for the tunnel. The tunnel code talks only to NetworkConfigurator; the backend
// (Linux `ip`/`resolvectl`/resolv.conf, or the macOS `route`/`networksetup` forms) is chosen at
// compile time by make_network_configurator. Every command goes through a ProcessRunner so the
// backends can be exercised against a recording runner.
#include "errors/error.hpp"
#include "runtime/process.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The tunnel manager decides what a failure means to the connection; the code here says only
// what failed: `not_found` or `io` for a route tool that could not be run (with its errno),
// `other` for one stopped at its time limit, `io` for a file or socket call (with its errno),
// `invalid_input` for a file that is not what it should be (too large, not our record).
using NetResult = Result<void>;

// The system's default route as it was before the tunnel changed anything.
struct DefaultRoute {
  std::string gateway;  // empty: the default route has no gateway, or there is none
  std::string device;   // empty: unknown (the macOS form reports only the gateway)
};

class NetworkConfigurator {
 public:
  virtual ~NetworkConfigurator() = default;

  // Points the system's DNS at `servers` (already checked to be IP addresses; never empty).
  virtual boost::asio::awaitable<NetResult> set_dns(std::vector<std::string> servers) = 0;
  virtual boost::asio::awaitable<NetResult> restore_dns() = 0;

  // Reads the default route. Fails only when the route tool cannot be run.
  virtual boost::asio::awaitable<Result<DefaultRoute>> query_default_route() = 0;

  // Adds the host route to `server` through `previous` (when there is a server and a gateway),
  // then 0.0.0.0/1 and 128.0.0.0/1 into the tunnel device. A route that the system refuses is
  // logged and skipped; the call fails only when the route tool cannot be run at all.
  virtual boost::asio::awaitable<NetResult> set_routes(
      std::optional<boost::asio::ip::address_v4> server, DefaultRoute previous) = 0;

  // Deletes the three routes; a route that is already gone is not an error. Never fails.
  virtual boost::asio::awaitable<void> restore_routes(
      std::optional<boost::asio::ip::address_v4> server) = 0;

  // Called once at start, before any connect: undoes what a run that ended while connected
  // (a crash, kill -9) left behind — the DNS settings (Linux: the resolv.conf backup is put
  // back) and the server's host route through the old gateway, found in the tunnel record
  // (NetworkOptions::tunnel_record). The tunnel's own device went with that process, and its
  // routes with it. Failures are logged; never fails.
  virtual boost::asio::awaitable<void> clean_stale_state() = 0;
};

// What the tunnel changed in the routing table, kept in a small root-only file from just
// before set_routes until restore_routes, so that a start after a crash can undo it.
struct TunnelRecord {
  std::string server;  // IPv4 address of the host route; empty: none was added
  DefaultRoute via;    // the gateway and device of that route
};

struct NetworkOptions {
  // Time limit for each system command: a hung child must not hold the tunnel manager forever.
  std::chrono::milliseconds command_timeout{std::chrono::seconds(10)};
  // Linux, without systemd-resolved.
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  std::filesystem::path resolv_conf_backup = "/etc/resolv.conf.corvane-backup";
  // Linux: systemd-resolved counts as running when this socket exists.
  std::filesystem::path resolved_socket = "/run/systemd/resolve/io.systemd.Resolve";
  // The tunnel record (mode 0600). In the run-time folder, which a reboot empties just as it
  // empties the routing table, so a record never outlives the routes it describes.
  std::filesystem::path tunnel_record = "/var/run/corvane-tunnel-routes";
};

// The name of the tunnel's device on every platform.
inline constexpr std::string_view kTunnelDevice = "utun99";

// The backend of this platform.
std::unique_ptr<NetworkConfigurator> make_network_configurator(
    std::shared_ptr<runtime::ProcessRunner> runner, NetworkOptions options = {});

// Pins a socket to a network device so its datagrams never follow the tunnel's routes (and a
// bonded link's datagrams leave by their own interface): SO_BINDTODEVICE on Linux, IP_BOUND_IF
// (IPV6_BOUND_IF) with the interface's index on macOS. Errors: "Invalid interface name '…'"
// (invalid_input), "Failed to resolve interface index for '…'" (not_found), "Failed to set
// IP_BOUND_IF for '…': …" (io, the option's name as used, with the errno).
NetResult bind_socket_to_device(int fd, const std::string& device, bool ipv6);

namespace detail {
// The backend's half of bind_socket_to_device, for a name already checked.
NetResult pin_socket_to_device(int fd, const std::string& device, bool ipv6);
}  // namespace detail

}  // namespace corvane::platform
