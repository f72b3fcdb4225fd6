#pragma once
// The bonding figures and the local interfaces as the page sees them.
#include <cstdint>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "platform/interfaces.hpp"
#include "tunnel/bonding/channels.hpp"

namespace corvane::commands {

// One channel as the page sees it (the table's snapshot record).
using tunnel::bonding::ChannelStatus;
using tunnel::bonding::channel_status;

struct LocalInterface {
  std::string name;
  std::string interface_type;
  std::string ip;
  bool operator==(const LocalInterface&) const = default;
};
CORVANE_JSON_RECORD(LocalInterface, (name, interface_type, ip))

// The interfaces that could carry a bonded link, in the system's order, each once with its first
// IPv4 address: loopback addresses, tunnel-like names (utun*, tun* in any case, wg*, vEthernet*,
// lo*, *wintun* in any case) and addresses other than IPv4 are skipped.
std::vector<LocalInterface> usable_interfaces(const std::vector<platform::InterfaceAddress>& addresses);

}  // namespace corvane::commands
