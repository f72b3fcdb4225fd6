/*
 * Names the link types and state bytes, turns a channel record into the status row the page shows,
 * and keeps ids and lookups of the channel table. add hands out 16-bit ids from next_id, passing
 * over 0 and ids in use; remove gives the record back so its caller can close the socket; snapshot
 * sorts by id because the map's order is not defined.
 */
#include "tunnel/bonding/channels.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::tunnel::bonding {

std::string_view interface_type_name(InterfaceType type) {
  switch (type) {
    case InterfaceType::Ethernet: return "Ethernet";
    case InterfaceType::WiFi: return "WiFi";
    case InterfaceType::Cellular: return "Cellular";
    case InterfaceType::Unknown: return "Unknown";
  }
  // Reached only for a value outside the named enumerators.
  return "Unknown";
}

std::string_view channel_state_name(std::uint8_t state) {
  switch (state) {
    case CHANNEL_INITIALIZING: return "Initializing";
    case CHANNEL_ACTIVE: return "Active";
    case CHANNEL_DEGRADED: return "Degraded";
    case CHANNEL_FAILED: return "Failed";
    case CHANNEL_DISABLED: return "Disabled";
    default: return "Unknown";
  }
}

ChannelStatus channel_status(const Channel& c) {
  ChannelStatus s;
  s.id = c.id;
  s.name = c.name;
  s.interface_type = std::string(interface_type_name(c.interface_type));
  s.state = std::string(channel_state_name(c.state));
  // Integer division drops the remainder: 100000 µs gives 100 ms, 1999 µs gives 1.
  s.rtt_ms = c.srtt_us / 1000;
  s.throughput_kbps = c.throughput_bps / 1000;
  s.loss_pct = c.loss * 100.0f;
  // Every state other than Disabled shows as enabled, Failed included.
  s.enabled = c.state != CHANNEL_DISABLED;
  return s;
}

std::uint16_t ChannelManager::add(Channel channel) {
  // 16-bit ids wrap; 0 is never given and an id still in use is passed over.
  while (next_id == 0 || channels.contains(next_id)) ++next_id;
  const std::uint16_t id = next_id++;
  channel.id = id;
  channels.insert_or_assign(id, std::move(channel));
  return id;
}

std::optional<Channel> ChannelManager::remove(std::uint16_t id) {
  auto it = channels.find(id);
  if (it == channels.end()) return std::nullopt;
  Channel c = std::move(it->second);
  channels.erase(it);
  return c;
}

const Channel* ChannelManager::find_by_name(std::string_view name) const {
  for (const auto& [id, c] : channels) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<ChannelStatus> ChannelManager::snapshot() const {
  std::vector<ChannelStatus> out;
  out.reserve(channels.size());
  for (const auto& [id, c] : channels) out.push_back(channel_status(c));
  // Needed because the unordered map gives no stable order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

void ChannelManager::set_enabled(std::uint16_t id, bool enabled) {
  // Switching on goes straight to Active from any state, not back to Initializing.
  if (auto* c = find(id)) c->state = enabled ? CHANNEL_ACTIVE : CHANNEL_DISABLED;
}

InterfaceType ChannelManager::classify_interface(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // One-character names are Unknown before any prefix is tested, so a lone "e" or "w" matches
  // nothing.
  if (lower.size() < 2) return InterfaceType::Unknown;
  auto starts = [&](std::string_view p) { return lower.starts_with(p); };
  if (starts("en") || starts("eth")) return InterfaceType::Ethernet;
  if (starts("wl") || starts("wi-fi")) return InterfaceType::WiFi;
  if (starts("ww") || starts("rmnet")) return InterfaceType::Cellular;
  return InterfaceType::Unknown;
}

}  // namespace corvane::tunnel::bonding
