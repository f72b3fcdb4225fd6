/*
 * Turns a connection's settings into the values a connect uses: the MTU, the bonding mode byte and
 * session token, the aggregator endpoint, the IPv4 address for the host route and the accepted DNS
 * servers. It also builds the statistics snapshot with its duration. Bad input falls back to a
 * default, an empty optional or the rejected list, never an error.
 */
#include "tunnel/derive.hpp"

#include "platform/ip_address.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>

namespace corvane::tunnel {

namespace ip = boost::asio::ip;

std::uint16_t tunnel_mtu(const std::optional<std::string>& bonding_mode) {
  return !bonding_mode || *bonding_mode == "None" ? MTU_DIRECT : MTU_BONDED;
}

std::optional<std::uint8_t> bonding_mode_number(std::string_view mode) {
  if (mode == "Speed") return 0;
  if (mode == "Redundant") return 1;
  if (mode == "Quality") return 2;
  return std::nullopt;
}

json::Uuid bonding_session_token(const std::optional<std::string>& token, const json::Uuid& session_id) {
  if (token) {
    // A token that does not parse as a UUID is dropped without a log, and the session id is used
    // in its place.
    if (auto parsed = json::Uuid::parse(*token)) return *parsed;
  }
  return session_id;
}

ip::udp::endpoint aggregator_address(const ip::udp::endpoint& endpoint,
                                     std::optional<std::uint16_t> bonding_port) {
  return {endpoint.address(), bonding_port.value_or(DEFAULT_BONDING_PORT)};
}

std::optional<ip::address_v4> server_address(const ip::udp::endpoint& endpoint) {
  const auto a = platform::unmapped(endpoint.address());
  if (a.is_v4()) return a.to_v4();
  return std::nullopt;
}

DnsSelection select_dns_servers(const std::vector<std::string>& configured) {
  DnsSelection out;
  for (const auto& text : configured) {
    boost::system::error_code ec;
    const auto addr = ip::make_address(text, ec);
    // Scoped IPv6 addresses carry an interface name: not something a DNS list needs.
    if (ec || (addr.is_v6() && addr.to_v6().scope_id() != 0)) {
      out.rejected.push_back(text);
      continue;
    }
    // The parsed address's own text is stored, not the entry as given, so "2001:DB8::1" is kept as
    // "2001:db8::1".
    out.servers.push_back(addr.to_string());
  }
  return out;
}

state::ConnectionStats stats_snapshot(const state::ConnectionStats& stored, json::UtcTime now) {
  state::ConnectionStats copy = stored;
  if (stored.connected_since) {
    // duration_cast truncates toward zero, so 2.9 s gives 2; a connected_since later than now
    // gives a negative count, which becomes 0.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *stored.connected_since).count();
    copy.duration_secs = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  }
  return copy;
}

}  // namespace corvane::tunnel
