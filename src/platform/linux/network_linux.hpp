#pragma once
// The Linux backend of the tunnel's routes and DNS: `ip -4 route …` for the routes; DNS through
// `resolvectl` on the tunnel device when systemd-resolved runs, otherwise by rewriting
// resolv.conf with a backup that is put back on restore (and at the next set, when a crash
// left one behind).
#include "platform/network.hpp"
#include "runtime/process.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::linux_net {

// The first line of `ip -4 route show default`: "default via G dev D …" or "default dev D …".
DefaultRoute parse_ip_route_default(std::string_view output);

runtime::ProcessRequest show_default_route_request();
runtime::ProcessRequest replace_host_route_request(const std::string& server, const DefaultRoute& via);
runtime::ProcessRequest replace_net_route_request(std::string_view net);
runtime::ProcessRequest delete_net_route_request(std::string_view net);
runtime::ProcessRequest delete_host_route_request(const std::string& server);
// Through `via` (its gateway and device, where known), so that only the route the tunnel added
// is taken away.
runtime::ProcessRequest delete_host_route_request(const std::string& server, const DefaultRoute& via);

// The resolv.conf that sends every lookup to `servers`.
std::string resolv_conf_text(const std::vector<std::string>& servers);

std::unique_ptr<NetworkConfigurator> make_configurator(
    std::shared_ptr<runtime::ProcessRunner> runner, NetworkOptions options);

}  // namespace corvane::platform::linux_net
