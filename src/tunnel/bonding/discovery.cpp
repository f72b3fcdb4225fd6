/*
 * Decides which interfaces need a channel. filter_interfaces drops loopback addresses and names
 * with the tunnel prefixes below; discover_interfaces applies it to the system's list and yields
 * nothing when listing fails. plan_discovery compares each interface's first IPv4 address with the
 * table and returns one step per interface that needs a new channel or a replacement, with the id
 * it replaces; it opens no socket and changes no table, so the caller acts on the steps.
 */
#include "tunnel/bonding/discovery.hpp"

#include "tunnel/bonding/channel_socket.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::tunnel::bonding {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_loopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}
}  // namespace

std::vector<platform::InterfaceAddress> filter_interfaces(const std::vector<platform::InterfaceAddress>& addresses) {
  std::vector<platform::InterfaceAddress> out;
  for (const auto& a : addresses) {
    if (is_loopback(a.address)) continue;
    const std::string_view name = a.name;
    const std::string low = lower(name);
    // "utun" and "wg" match as written; "tun" matches in any letter case.
    if (name.starts_with("utun") || low.starts_with("tun") || name.starts_with("wg")) continue;
    if (low.find("wintun") != std::string::npos) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<platform::InterfaceAddress> discover_interfaces() {
  auto listed = platform::list_interface_addresses();
  // A listing failure yields an empty list, so the pass adds or replaces nothing.
  if (!listed) return {};
  return filter_interfaces(*listed);
}

std::vector<DiscoveryStep> plan_discovery(const ChannelManager& table,
                                          const std::vector<platform::InterfaceAddress>& found) {
  std::vector<DiscoveryStep> steps;
  std::vector<std::string> seen;
  for (const auto& entry : found) {
    // IPv6 entries are passed over; only IPv4 addresses can carry a channel.
    if (!entry.address.is_v4()) continue;
    // An interface listed with several IPv4 addresses gives one step, taken from its first.
    if (std::find(seen.begin(), seen.end(), entry.name) != seen.end()) continue;
    seen.push_back(entry.name);
    DiscoveryStep step{entry.name, entry.address.to_v4(), entry.if_index, std::nullopt};
    const Channel* existing = table.find_by_name(entry.name);
    if (!existing) {
      steps.push_back(std::move(step));
      continue;
    }
    // The old address counts as kept when any IPv4 entry of that name still has it, not only the
    // first.
    bool still_has_address = false;
    for (const auto& other : found) {
      if (other.name == entry.name && other.address.is_v4() && other.address.to_v4() == existing->address) {
        still_has_address = true;
      }
    }
    const bool broken = existing->socket && existing->socket->broken();
    // An index of 0 on either side is taken as unknown and never counts as a change.
    const bool index_changed = entry.if_index != 0 && existing->if_index != 0 && entry.if_index != existing->if_index;
    // Nothing to do: the socket works, the index is the same and the interface still has the
    // address.
    if (!broken && !index_changed && still_has_address) continue;
    // A broken socket on an address the interface still has is remade on that address.
    if (still_has_address) step.address = existing->address;
    step.replaces = existing->id;
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace corvane::tunnel::bonding
