// The system's DNS and routes around the tunnel: set into the running loop by connect, put back
// by disconnect. Each pair runs side by side (neither needs the other, and each waits on child
// processes or file syncs); these are the manager's only parallel groups.
#include "tunnel/tunnel_manager.hpp"

#include "log/log.hpp"
#include "tunnel/derive.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvane::tunnel {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "corvane::tunnel";

// The steps that run side by side all have one type, awaitable<void>, so that connect and
// disconnect share one parallel group: each pairing of result types would compile another.
// Their results go to the caller's locals, which outlive the awaited group.

// Sets the DNS servers when there are any; `set` says whether they were. A failure is only
// logged.
asio::awaitable<void> set_dns_logged(std::shared_ptr<platform::NetworkConfigurator> network,
                                     std::vector<std::string> servers, bool& set) {
  set = false;
  if (servers.empty()) co_return;
  auto r = co_await network->set_dns(std::move(servers));
  if (!r) CLOG_WARN(kTarget, "Failed to set DNS servers", {"error", r.error()});
  set = r.has_value();
}

asio::awaitable<void> set_routes_into(std::shared_ptr<platform::NetworkConfigurator> network,
                                      std::optional<boost::asio::ip::address_v4> server,
                                      platform::DefaultRoute previous, platform::NetResult& routed) {
  routed = co_await network->set_routes(server, std::move(previous));
}

asio::awaitable<void> restore_dns_logged(std::shared_ptr<platform::NetworkConfigurator> network) {
  auto r = co_await network->restore_dns();
  if (!r) CLOG_WARN(kTarget, "Failed to restore DNS settings", {"error", r.error()});
}
}  // namespace

asio::awaitable<Result<void>> TunnelManager::set_dns_and_routes(std::vector<std::string> dns, const ServerRoute& route) {
  auto selection = select_dns_servers(dns);
  for (const auto& bad : selection.rejected) {
    CLOG_WARN(kTarget, "Skipping DNS server that is not an IP address", {"dns", bad});
  }
  bool dns_set = false;
  platform::NetResult routed;
  auto dns_step = set_dns_logged(network_, std::move(selection.servers), dns_set);
  auto routes_step = set_routes_into(network_, route.server, route.previous, routed);
  co_await (std::move(dns_step) && std::move(routes_step));
  if (routed) co_return Result<void>{};

  auto& r = routed;
  CLOG_WARN(kTarget, "Failed to set VPN routes", {"error", r.error()});
  // A tunnel that routes nothing is not a connection: undo what this connect changed.
  co_await network_->restore_routes(route.server);
  if (dns_set) {
    if (auto d = co_await network_->restore_dns(); !d) {
      CLOG_WARN(kTarget, "Failed to restore DNS settings", {"error", d.error()});
    }
  }
  co_await stop_loop();
  // Nothing of this attempt stays visible: no bonding layer, no running connection time.
  {
    auto g = co_await stats_->write();
    *g = state::ConnectionStats{};
  }
  co_return std::unexpected(std::move(r.error()).wrap("Failed to set VPN routes", Error::Code::tunnel));
}

asio::awaitable<void> TunnelManager::restore_dns_and_routes() {
  auto routes_step = network_->restore_routes(std::exchange(server_ip_, std::nullopt));
  auto dns_step = restore_dns_logged(network_);
  co_await (std::move(routes_step) && std::move(dns_step));
}

}  // namespace corvane::tunnel
