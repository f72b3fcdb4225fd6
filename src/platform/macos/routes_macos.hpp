#pragma once
// The macOS forms of the tunnel's routes and DNS: `route -n …` and `networksetup
// -setdnsservers "Wi-Fi" …`. They compile everywhere so their argument lists and the parsing of
// `route -n get default` are tested on every machine; on macOS they are the live backend.
#include "platform/network.hpp"
#include "runtime/process.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::macos {

// The gateway of `route -n get default`: the first line containing "gateway:", the text after
// its first ':', trimmed; an IPv6 gateway keeps its colons and its zone ("fe80::1%en0"). Empty
// when there is none.
std::string parse_route_get_gateway(std::string_view output);

// The servers of `networksetup -getdnsservers Wi-Fi`, one a line; none when the service has
// none of its own ("There aren't any DNS Servers set on Wi-Fi.").
std::vector<std::string> parse_dns_servers(std::string_view output);

runtime::ProcessRequest get_dns_request();
runtime::ProcessRequest set_dns_request(const std::vector<std::string>& servers);
// Puts back the servers saved before connect; "empty" (automatic) when there were none.
runtime::ProcessRequest restore_dns_request(const std::vector<std::string>& saved = {});
runtime::ProcessRequest get_default_route_request();
runtime::ProcessRequest add_host_route_request(const std::string& server, const std::string& gateway);
runtime::ProcessRequest add_net_route_request(std::string_view net);
runtime::ProcessRequest delete_net_route_request(std::string_view net);
runtime::ProcessRequest delete_host_route_request(const std::string& server);

std::unique_ptr<NetworkConfigurator> make_configurator(
    std::shared_ptr<runtime::ProcessRunner> runner, NetworkOptions options);

}  // namespace corvane::platform::macos
