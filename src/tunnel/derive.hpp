#pragma once
// Values that a connect derives from its configuration, and the statistics snapshot: small pure
// functions so their rules are tested on their own.
#include "json/time.hpp"
#include "json/uuid.hpp"
#include "state/records.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tunnel {

inline constexpr std::uint16_t MTU_DIRECT = 1420;
inline constexpr std::uint16_t MTU_BONDED = 1404;
inline constexpr std::uint16_t DEFAULT_BONDING_PORT = 51830;

// 1420 without a bonding mode or with exactly "None"; 1404 for any other text, also one that
// later proves invalid.
std::uint16_t tunnel_mtu(const std::optional<std::string>& bonding_mode);

// "Speed" 0, "Redundant" 1, "Quality" 2 (exact case); none for any other text.
std::optional<std::uint8_t> bonding_mode_number(std::string_view mode);

// The bonding token when it is a UUID, else the session id.
json::Uuid bonding_session_token(const std::optional<std::string>& token, const json::Uuid& session_id);

// The endpoint's address with the bonding port (51830 when absent).
boost::asio::ip::udp::endpoint aggregator_address(const boost::asio::ip::udp::endpoint& endpoint,
                                                  std::optional<std::uint16_t> bonding_port);

// The IPv4 address that gets a host route through the old gateway; none for an IPv6 endpoint
// (its datagrams never follow the tunnel's IPv4 routes).
std::optional<boost::asio::ip::address_v4> server_address(const boost::asio::ip::udp::endpoint& endpoint);

struct DnsSelection {
  std::vector<std::string> servers;   // normalised address texts, in the given order
  std::vector<std::string> rejected;  // entries that are not IP addresses
};
// Only IP addresses may reach a system command or a file.
DnsSelection select_dns_servers(const std::vector<std::string>& configured);

// The statistics as the page sees them: duration in whole seconds since connected_since,
// truncated, never negative (the clock may have been set back).
state::ConnectionStats stats_snapshot(const state::ConnectionStats& stored, json::UtcTime now);

}  // namespace corvane::tunnel
