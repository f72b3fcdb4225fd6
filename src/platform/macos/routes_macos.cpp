/*
 * Builds the `route` and `networksetup` command lines for the tunnel's routes and for DNS on the
 * Wi-Fi service, and parses what those tools print. MacosConfigurator runs them through a shared
 * ProcessRunner with the configured time limit. It keeps the user's DNS servers in saved_dns_
 * between set_dns and restore_dns. set_routes writes a tunnel record before it adds any route, so
 * clean_stale_state can undo a run that ended while connected.
 */
#include "platform/macos/routes_macos.hpp"

#include "log/log.hpp"
#include "platform/net_common.hpp"
#include "text/trim.hpp"

#include <array>
#include <string>

namespace corvane::platform::macos {

namespace asio = boost::asio;
using detail::make_request;
using detail::run_command;

namespace {
constexpr std::string_view kTarget = "corvane::tunnel::platform";
constexpr std::string_view kService = "Wi-Fi";
constexpr std::array<std::string_view, 2> kTunnelNets{"0.0.0.0/1", "128.0.0.0/1"};

using text::trim;
}  // namespace

std::string parse_route_get_gateway(std::string_view output) {
  const std::string text = detail::output_text(output);
  for (auto line : detail::split_lines(text)) {
    if (line.find("gateway:") == std::string_view::npos) continue;
    return std::string(trim(line.substr(line.find(':') + 1)));
  }
  return {};
}

std::vector<std::string> parse_dns_servers(std::string_view output) {
  const std::string text = detail::output_text(output);
  std::vector<std::string> servers;
  for (auto line : detail::split_lines(text)) {
    const auto server = trim(line);
    if (server.empty()) continue;
    // Anything but an address ("There aren't any DNS Servers set on Wi-Fi.") means none.
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(server), ec);
    // One line that is not an address empties the whole answer, even after good lines, so restore
    // later falls back to "empty".
    if (ec) return {};
    servers.emplace_back(server);
  }
  return servers;
}

runtime::ProcessRequest get_dns_request() {
  return make_request("networksetup", {"-getdnsservers", std::string(kService)});
}

runtime::ProcessRequest set_dns_request(const std::vector<std::string>& servers) {
  std::vector<std::string> args{"-setdnsservers", std::string(kService)};
  args.insert(args.end(), servers.begin(), servers.end());
  return make_request("networksetup", std::move(args));
}
runtime::ProcessRequest restore_dns_request(const std::vector<std::string>& saved) {
  // With no servers after the service name, the tool would get nothing to set, so the word "empty"
  // is passed.
  if (saved.empty()) return make_request("networksetup", {"-setdnsservers", std::string(kService), "empty"});
  return set_dns_request(saved);
}
runtime::ProcessRequest get_default_route_request() {
  return make_request("route", {"-n", "get", "default"});
}
runtime::ProcessRequest add_host_route_request(const std::string& server, const std::string& gateway) {
  return make_request("route", {"-n", "add", "-host", server, gateway});
}
runtime::ProcessRequest add_net_route_request(std::string_view net) {
  // The two /1 nets together cover all of IPv4 and are more specific than the default route, so
  // they win without deleting it.
  return make_request("route",
                      {"-n", "add", "-net", std::string(net), "-interface", std::string(kTunnelDevice)});
}
runtime::ProcessRequest delete_net_route_request(std::string_view net) {
  // Deletes by net alone, without naming the tunnel interface.
  return make_request("route", {"-n", "delete", "-net", std::string(net)});
}
runtime::ProcessRequest delete_host_route_request(const std::string& server) {
  return make_request("route", {"-n", "delete", "-host", server});
}

namespace {

class MacosConfigurator final : public NetworkConfigurator {
 public:
  MacosConfigurator(std::shared_ptr<runtime::ProcessRunner> runner, NetworkOptions options)
      : runner_(std::move(runner)), options_(std::move(options)) {}

  asio::awaitable<NetResult> set_dns(std::vector<std::string> servers) override {
    // An empty list neither reads nor sets anything, so saved_dns_ keeps whatever it held.
    if (servers.empty()) co_return NetResult{};
    // The user's own servers, to put back on disconnect. Read once per connection: a second
    // set before a restore would read ours.
    if (!saved_dns_) {
      auto current = co_await run(get_dns_request());
      // A read that failed or could not run saves an empty list, which restore_dns turns into
      // "empty".
      if (current && current->success()) saved_dns_ = parse_dns_servers(current->out);
      else saved_dns_.emplace();
    }
    auto out = co_await run(set_dns_request(servers));
    // Only a command that could not start or hit the time limit fails the call; a non-zero exit is
    // logged and the call still succeeds.
    if (!out) co_return std::unexpected(out.error());
    if (!out->success()) {
      CLOG_WARN(kTarget, "DNS set failed: " + detail::output_text(out->err));
    }
    std::string joined;
    for (const auto& s : servers) joined += (joined.empty() ? "" : ",") + s;
    CLOG_INFO(kTarget, "DNS servers configured", {"dns", joined});
    co_return NetResult{};
  }

  asio::awaitable<NetResult> restore_dns() override {
    // Cleared before the command runs, so even if this restore fails, the next set_dns reads the
    // user's servers afresh.
    const std::vector<std::string> saved = saved_dns_.value_or(std::vector<std::string>{});
    saved_dns_.reset();
    auto out = co_await run(restore_dns_request(saved));
    if (!out) co_return std::unexpected(out.error());
    if (!out->success()) {
      CLOG_WARN(kTarget, "DNS restore failed: " + detail::output_text(out->err));
    }
    CLOG_INFO(kTarget, "DNS settings restored");
    co_return NetResult{};
  }

  asio::awaitable<Result<DefaultRoute>> query_default_route() override {
    auto out = co_await run(get_default_route_request());
    if (!out) co_return std::unexpected(out.error());
    // The output is parsed whatever the exit status, and the device field is left empty. The
    // gateway is empty when the tool printed none.
    co_return DefaultRoute{parse_route_get_gateway(out->out), {}};
  }

  asio::awaitable<NetResult> set_routes(std::optional<asio::ip::address_v4> server,
                                        DefaultRoute previous) override {
    // The record is written before any route is added, so a crash after this point leaves
    // clean_stale_state the server whose host route to delete.
    co_await detail::record_routes(options_.tunnel_record, server, previous, kTarget);
    // The host route keeps the tunnel server reachable over the old gateway once the /1 routes
    // send everything else to the tunnel. It is skipped without a server or a known gateway.
    if (server && !previous.gateway.empty()) {
      CLOG_INFO(kTarget, "Original default gateway detected", {"gateway", previous.gateway});
      if (auto r = co_await apply(add_host_route_request(server->to_string(), previous.gateway)); !r) {
        co_return r;
      }
    }
    for (auto net : kTunnelNets) {
      // A command that cannot run returns at once and leaves earlier routes in place. A route the
      // tool refuses does not stop the loop, since apply logs it and succeeds.
      if (auto r = co_await apply(add_net_route_request(net)); !r) co_return r;
    }
    CLOG_INFO(kTarget, "VPN routes configured", {"server_ip", server ? server->to_string() : std::string("none")});
    co_return NetResult{};
  }

  asio::awaitable<void> restore_routes(std::optional<asio::ip::address_v4> server) override {
    // Each delete's result is discarded, so one that fails still lets the others and the record
    // removal run.
    co_await apply(delete_net_route_request("0.0.0.0/1"));
    co_await apply(delete_net_route_request("128.0.0.0/1"));
    if (server) co_await apply(delete_host_route_request(server->to_string()));
    co_await detail::forget_routes(options_.tunnel_record, kTarget);
    CLOG_INFO(kTarget, "VPN routes removed", {"server_ip", server ? server->to_string() : std::string("none")});
  }

  // A record means the last run ended while connected: its DNS servers and host route stay
  // until taken back here.
  asio::awaitable<void> clean_stale_state() override {
    auto record = co_await detail::stale_record(options_.tunnel_record, kTarget);
    // An unreadable record arrives as none, so nothing is undone.
    if (!record) co_return;
    if (!record->server.empty()) {
      // A failed delete returns before forget_routes, keeping the record so the next start tries
      // again.
      if (auto r = co_await apply(delete_host_route_request(record->server)); !r) {
        CLOG_WARN(kTarget, "Failed to remove a route left by an earlier run", {"error", r.error()});
        co_return;
      }
    }
    // Unless set_dns already ran on this object, saved_dns_ is empty here, so the Wi-Fi servers
    // are set to "empty".
    if (auto r = co_await restore_dns(); !r) {
      CLOG_WARN(kTarget, "Failed to restore DNS settings left by an earlier run", {"error", r.error()});
    }
    CLOG_WARN(kTarget, "Undid the routes and DNS settings of an earlier run", {"server_ip", record->server});
    co_await detail::forget_routes(options_.tunnel_record, kTarget);
  }

 private:
  // Every command gets options_.command_timeout. The result is an error only when the command
  // could not start or was killed at the limit.
  asio::awaitable<runtime::ProcessResult> run(runtime::ProcessRequest r) {
    return run_command(*runner_, std::move(r), options_.command_timeout);
  }
  asio::awaitable<NetResult> apply(runtime::ProcessRequest r) {
    return detail::apply_route_command(*runner_, std::move(r), options_.command_timeout, kTarget);
  }

  std::shared_ptr<runtime::ProcessRunner> runner_;
  NetworkOptions options_;
  std::optional<std::vector<std::string>> saved_dns_;  // read by set_dns, used by restore_dns
};

}  // namespace

// Returns the macOS configurator behind the NetworkConfigurator interface, sharing the given
// runner.
std::unique_ptr<NetworkConfigurator> make_configurator(std::shared_ptr<runtime::ProcessRunner> runner,
                                                       NetworkOptions options) {
  return std::make_unique<MacosConfigurator>(std::move(runner), std::move(options));
}

}  // namespace corvane::platform::macos
