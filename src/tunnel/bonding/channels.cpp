#include "tunnel/bonding/channels.hpp"

#include <cctype>

namespace corvane::tunnel::bonding {

std::string_view interface_type_name(InterfaceType type) {
  switch (type) {
    case InterfaceType::Ethernet: return "Ethernet";
    case InterfaceType::WiFi: return "WiFi";
    case InterfaceType::Cellular: return "Cellular";
    case InterfaceType::Unknown: return "Unknown";
  }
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

InterfaceType ChannelManager::classify_interface(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() < 2) return InterfaceType::Unknown;
  auto starts = [&](std::string_view p) { return lower.starts_with(p); };
  if (starts("en") || starts("eth")) return InterfaceType::Ethernet;
  if (starts("wl") || starts("wi-fi")) return InterfaceType::WiFi;
  if (starts("ww") || starts("rmnet")) return InterfaceType::Cellular;
  return InterfaceType::Unknown;
}

}  // namespace corvane::tunnel::bonding
