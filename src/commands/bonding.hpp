#pragma once
// The bonding figures and the local interfaces as the page sees them.
#include <cstdint>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "platform/interfaces.hpp"
#include "tunnel/bonding/channels.hpp"

namespace corvane::commands {

struct ChannelStatus {
  std::uint16_t id = 0;
  std::string name;
  std::string interface_type;
  std::string state;
  std::uint32_t rtt_ms = 0;            // smoothed RTT in µs / 1000, remainder dropped
  std::uint64_t throughput_kbps = 0;   // bits per second / 1000
  float loss_pct = 0;                  // loss ratio x 100 in single precision
  bool enabled = true;                 // false only when Disabled
  bool operator==(const ChannelStatus&) const = default;
};
CORVANE_JSON_RECORD(ChannelStatus, (id, name, interface_type, state, rtt_ms, throughput_kbps, loss_pct, enabled))

ChannelStatus channel_status(const tunnel::bonding::Channel& channel);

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
